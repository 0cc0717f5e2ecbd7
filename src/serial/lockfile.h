// SPDX-License-Identifier: MIT
// UUCP lock files: how programs that hold a port for long (ser2net while a
// client is connected, minicom, most terminal programs) tell others to
// keep off it. The tool honours them, and while it holds a port it makes
// its own under every name of the device (lockname.h), so that those
// programs keep off in turn.
#pragma once

#include "serial/lockname.h"

#include <cstddef>
#include <sys/types.h>

// The PID a lock file holds, as its len bytes read: ASCII digits with white
// space around them (blanks, tabs, CR and newlines, which the readers of
// other programs skip) and, after white space, anything the writer added
// (minicom writes its name and the user's), or a 4-byte binary number of
// the old UUCP. Returns it, or -1 when the text is neither.
pid_t lock_pid(const char *text, size_t len);

// The PID in the lock file name in the folder open as dir (AT_FDCWD for a
// path), or -1 when there is no lock there. The file is opened without
// following a final symlink and without blocking, and only a regular file
// of at most 64 bytes is read: a FIFO, a symlink or anything else planted
// in the world-writable folder is no lock.
pid_t read_lock(int dir, const char *name);

// Whether anything named "LCK." and more is in the lock folders, /run/lock
// and /var/lock: a look at the folders, no file read.
bool lock_files_present();

// The PID of a live process other than this one whose lock is one of the
// files of names in a lock folder; 0 when there is none. A zombie, or a
// kernel thread that has the PID now, is no live holder.
pid_t lock_holder(const lock_names &names);

// Makes the files of names in each lock folder ("%10d\n" with this
// process's PID, mode 0644), each put in place whole by link(2) from a file
// of this run's own, so that of two programs racing for a name only one
// gets it. One there that names no live process (a dead one's, or no lock
// at all) is replaced, as ser2net and minicom replace them. A folder that
// cannot be written is passed over without a word. Returns 0, or the PID
// of a live process that holds one of the names, and then nothing made is
// left. names->made says what was made.
pid_t make_lock_files(lock_names *names);

// Removes the files that make_lock_files made, and clears names->made.
void remove_lock_files(lock_names *names);

// For tests: the lock folders, in place of /run/lock and /var/lock; second
// may be nullptr.
void set_lock_dirs(const char *first, const char *second);
