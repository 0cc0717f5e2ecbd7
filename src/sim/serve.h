// SPDX-License-Identifier: MIT
// Serving the simulated transceiver on one link: a pty master or a TCP
// connection. Received bytes are paced as the line would carry them, split
// into lines at LF, logged, and answered by the model.
#pragma once

#include <cstdint>

struct rig;

struct sim_options {
	int64_t byte_ns = 10 * 1000000000LL / 9600; // ten bit times; 0 is instant
	int64_t latency_ns = 0;                     // before each answer
	bool echo = false;                          // repeat each line first
	bool silent = false;                        // never answer
};

extern sim_options the_options;
extern rig the_rig;

// What ended serve_link.
enum served { STOPPED, CLOSED, IDLE };

// Serves link_fd until stop_fd or child_fd becomes readable, the link
// closes or fails, or idle_ms pass without a byte (-1: never). stop_fd also
// cuts short the pacing, the latency and a write the far end does not take,
// and the answer in hand is then dropped; -1 for either means none. A line
// cut short stays pending for the next call.
served serve_link(int link_fd, int stop_fd, int child_fd, int idle_ms);

// Logs a line still pending without its LF, and forgets it.
void flush_pending();
