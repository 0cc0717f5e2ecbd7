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
enum served { STOPPED, CLOSED };

// Serves link_fd until done() says to stop, or the link closes or fails.
// done is asked each time wake_fd becomes readable, in the middle of
// pacing, the latency or a write the far end does not take as well. When
// it says to stop, the answer in hand is dropped, and the rest of what was
// read is taken as drain_link takes it. A line cut short stays pending for
// the next call.
served serve_link(int link_fd, int wake_fd, bool (*done)());

// Takes what link_fd holds now, without waiting: logs it and applies every
// whole line to the_rig, answering none. For the end of a run, when nobody
// is left to read an answer.
void drain_link(int link_fd);

// Logs a line still pending without its LF, and forgets it.
void flush_pending();
