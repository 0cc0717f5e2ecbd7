// SPDX-License-Identifier: MIT
// UUCP lock files: how programs that hold a port for long (ser2net while a
// client is connected, minicom, most terminal programs) tell others to
// keep off it. The tool honours them and never makes or removes one.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes the lock name for a port path into name: the path without a
// leading "/dev/", each other "/" as "_" ("/dev/serial/by-id/x" gives
// "serial_by-id_x"). Returns 0, or -1 when it does not fit.
int lock_name(const char *path, char *name, size_t size);

// The PID a lock file holds, as its len bytes read: ASCII digits with
// blanks and a newline around them, or a 4-byte binary number of the
// old UUCP. Returns it, or -1 when the text is neither.
pid_t lock_pid(const char *text, size_t len);

// The PID of a live process that holds a lock file for the port opened
// as fd from path, under the name of the path given or of the device it
// resolves to, in /run/lock or /var/lock; 0 when none does. A lock whose
// process is gone, or that cannot be read, is no lock.
pid_t lock_holder(const char *path, int fd);
