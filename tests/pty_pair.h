// SPDX-License-Identifier: MIT
// A pseudo-terminal for tests: the master end plays the transceiver, the
// slave end is the port under test.
#pragma once

#include <string>

struct pty_pair {
	int master = -1; // non-blocking
	int slave = -1;  // kept open so settings can be read after a run
	std::string path;
};

// Opens a new pair, both ends close-on-exec. Returns false on failure.
bool open_pty_pair(pty_pair &p);
void close_pty_pair(pty_pair &p);

// Waits until the slave has exactly n unread input bytes, at most 1 s.
bool wait_input(const pty_pair &p, int n);
