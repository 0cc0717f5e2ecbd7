// SPDX-License-Identifier: MIT
// Serving the simulated transceiver on one link: a pty master or a TCP
// connection. Received bytes are paced as the serial line would carry
// them, split into text lines at LF, logged, and answered by the model.
// Under --rfc2217 the link speaks telnet: its commands are taken out and
// answered at once, and what the client asks of the serial line is logged.
#pragma once

#include "core/telnet.h"
#include "sim/model.h"

#include <cstdint>

struct sim_options {
	int64_t byte_ns = 10 * 1000000000LL / 9600; // ten bit times; 0 is instant
	int64_t latency_ns = 0;                     // before each answer
	bool echo = false;                          // repeat each line first
	bool silent = false;                        // never answer
	bool rfc2217 = false;                       // telnet with COM-PORT-OPTION, as a server
};

// A longer line is logged in pieces of this size, and never answered.
inline constexpr int64_t LINE_CAP = 4096;

// One run's serial line and transceiver, handed to every call below: it lasts
// from one connection to the next, as the radio's state does.
struct sim_state {
	sim_options options;
	rig radio;
	// The text line being received, and whether it outgrew line.
	char line[LINE_CAP];
	int64_t line_len = 0;
	bool overlong = false;
	// When each side of the serial line is next idle, on the monotonic clock.
	int64_t rx_free = 0;
	int64_t tx_free = 0;
	// The connection's telnet, under rfc2217: new with each link.
	telnet_state telnet;
	// A write to the link failed: it is closed, whatever the stop.
	bool link_failed = false;
	// serve_link's wake_fd and done, which may cut any wait short.
	int wake = -1;
	bool (*done)() = nullptr;
};

// What ended serve_link.
enum served { STOPPED, CLOSED };

// Serves link_fd until done() says to stop, or the link closes or fails
// (CLOSED, a read or a write).
// done is asked each time wake_fd becomes readable, in the middle of
// pacing, the latency or a write the far end does not take as well. When
// it says to stop, the answer in hand is dropped, and the rest of what was
// read is taken as drain_link takes it. A line cut short stays pending in
// s for the next call.
served serve_link(sim_state &s, int link_fd, int wake_fd, bool (*done)());

// Takes what link_fd holds now, without waiting: logs it and applies every
// whole line to s.radio, answering none. For the end of a run, when nobody
// is left to read an answer.
void drain_link(sim_state &s, int link_fd);

// Logs a line still pending without its LF, and forgets it.
void flush_pending(sim_state &s);
