// SPDX-License-Identifier: MIT
// Who holds a port, for the message of a run that found it held.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The PID of a process that holds an exclusive flock on the device at path,
// as /proc/locks tells; 0 when none is found.
pid_t flock_holder(const char *path);

// Writes the program name of process pid, its /proc comm, into name,
// escaped as the wire log escapes bytes (wirelog.h: ESC as \x1B, a
// newline as \n), since any user can name a program so, and the name goes
// to the terminal of whoever ran the tool. Returns 0, or -1 when it cannot
// be read.
int program_of(pid_t pid, char *name, size_t size);
