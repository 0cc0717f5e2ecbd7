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
// path), or -1 when there is no lock there, or none that names a PID. The
// file is opened without following a final symlink and without blocking,
// and only a regular file of at most 64 bytes is read: a FIFO, a symlink or
// anything else planted in the world-writable folder is no lock.
pid_t read_lock(int dir, const char *name);

// Whether anything named "LCK." and more is in the lock folders, /run/lock
// and /var/lock: a look at the folders, no file read.
bool lock_files_present();

// A holder that names no process: a lock file that is still being written
// (empty or only white space, and written less than 5 s ago, by its
// modification time), since its maker makes it with O_EXCL before it
// writes its PID; or, to make_lock_files, a name taken from this process
// by one that has not put its own in place yet. No PID is that large.
inline constexpr pid_t UNNAMED_HOLDER = 0x7fffffff;

// The PID of a live process other than this one whose lock is one of the
// files of names in a lock folder, or UNNAMED_HOLDER; 0 when there is none.
// A zombie, or a kernel thread that has the PID now, is no live holder.
pid_t lock_holder(const lock_names &names);

// Makes the files of names in each lock folder ("%10d\n" with this
// process's PID, mode 0644), each put in place whole by link(2) from a file
// of this process's own, so that of two programs racing for a name only
// one gets it. One there that names no live process (a dead one's, or no
// lock at all) is replaced, as ser2net and minicom replace them, but only
// while the name is still the file that was judged so: another program
// that has put its own in place meanwhile keeps it. Once every name is
// taken, each is checked to be still this process's file, for a program
// that judged the old one stale and removes it by name may have removed
// this one instead. A folder that cannot be written is passed over without
// a word. Returns 0, or the holder (as lock_holder gives it) of one of the
// names, and then nothing made is left. names->made says what was made.
pid_t make_lock_files(lock_names *names);

// Rewrites every file of names that this process made, or that the last
// relabel_lock_files of this copy of names wrote, so that it names pid:
// each name in turn is replaced whole, in one step, by a file of this
// process's own (a reader finds the old text or the new, never an empty or
// a half one), and only while it is still the file that was made there; a
// name that another program has taken meanwhile is left to it, and is no
// longer this process's to remove. names then holds pid as the PID of its
// files. Made for a process that keeps the port after the one that opened
// it has gone. Returns 0, or -1 with errno set, every file it could not
// rewrite left as it was.
int relabel_lock_files(lock_names *names, pid_t pid);

// Removes the files that make_lock_files made (or relabel_lock_files
// rewrote), those of them that are still the files made or that hold the
// PID they were last written with, or this process's own PID; any other,
// as another program may put in place once this one's is gone, stays. In a
// process forked after the files were made and relabelled to its own PID,
// by itself or by its parent, it removes them; in the other process
// afterwards it finds nothing of its own. names->made is cleared.
void remove_lock_files(lock_names *names);

// For tests: the lock folders, in place of /run/lock and /var/lock; second
// may be nullptr.
void set_lock_dirs(const char *first, const char *second);

// For tests: called with the lock name each time make_lock_files has
// judged the file there stale, before it replaces it; nullptr for none.
void set_stale_hook(void (*hook)(const char *name));
