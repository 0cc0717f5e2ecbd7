// SPDX-License-Identifier: MIT
// Pseudo-terminals: the simulated port.
#pragma once

#include <cstddef>

// Opens a new pseudo-terminal pair, both ends close-on-exec and neither the
// controlling terminal. The slave's path goes to path (cap bytes). Holding
// the slave open keeps the master readable when a client closes its end.
// Returns 0, or -1 with errno set and nothing left open.
int open_pty(int *master, int *slave, char *path, size_t cap);
