// SPDX-License-Identifier: MIT
// Pseudo-terminals: the simulated port.
#pragma once

#include <cstddef>

// Opens a new pseudo-terminal pair, both ends close-on-exec and neither the
// controlling terminal. The slave's path goes to path (cap bytes). Holding
// the slave open keeps the master readable when a client closes its end.
// Returns 0, or -1 with errno set and nothing left open.
int open_pty(int *master, int *slave, char *path, size_t cap);

// A pty keeps an exclusive use (TIOCEXCL) for as long as any descriptor
// of it is open, and the simulator holds its slave for its whole run: a
// client that made the port its own would keep every later one but root's
// out. A serial port forgets it at its last close; so, from now on, does
// the pty whose slave is open at slave and named path, at the last close
// of its clients', as a thread of the process watches. Once only. Returns
// 0, or -1 with errno set and nothing started.
int forget_exclusive_at_close(int slave, const char *path);
