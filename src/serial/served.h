// SPDX-License-Identifier: MIT
// The ports a zeduvar-share serves, as another process sees them: its
// clients' links are the paths of its --pty options, and its serial
// ports the devices of its --tty options.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes into links the paths that zeduvar-share process pid serves, each
// ended by its NUL, as far as they fit: each --pty PATH of its command
// line (/proc/PID/cmdline) that is a symlink to a pty now, and /dev/NAME
// for each --tty NAME that is a character device now. A relative PATH is
// made whole with the process's working folder; where /proc does not show
// that (another user's process), it is given as written, unchecked.
// Returns how many it wrote; 0 when the command line cannot be read.
size_t served_links(pid_t pid, char *links, size_t size);
