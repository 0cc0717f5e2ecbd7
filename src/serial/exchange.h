// SPDX-License-Identifier: MIT
// Command exchange: send one command text and wait for "OK\r\n", as the
// acknowledgement rule (core/ack.h) has it.
#pragma once

#include "serial/fault.h"

#include <cstddef>
#include <cstdint>

struct port;

// What the caller asks of an exchange besides the wait: each byte read is
// handed to byte_read, and the wait for the reply ends early once stop_fd
// becomes readable. The writes are never cut short, so the transceiver
// never sees half a command; only their own limit ends them.
struct exchange_hooks {
	void (*byte_read)(unsigned char byte) = nullptr; // none when nullptr
	int stop_fd = -1;                                // none when -1
	// Handed the bytes of each write the line took, for a log.
	void (*wrote)(const char *bytes, size_t n) = nullptr;
	// Handed PORT_INPUT_KEPT when the waiting input could not be
	// discarded; the exchange goes on.
	fault_hook fault = nullptr;
	// When the cap is counted from, on the clock of common/clock.h: the
	// moment the run began to take its port, for its first exchange, so
	// that a connect and a negotiation count in it; from the exchange's
	// own start when 0.
	int64_t since_ns = 0;
	// When not -1: the bytes of ACK matched by the exchange just before,
	// which a stop cut short with its answer still owed. Its waiting input
	// is then not discarded, and its ACK is passed over (ack_owe).
	int owed = -1;
	// Where to say whether a stop cut this wait short with the command
	// written: set to the bytes of ACK matched then, else to -1.
	int *cut = nullptr;
};

// The limits of every exchange in this process, in milliseconds: the
// silence that ends a reply and the cap on the whole, writes included.
// SILENCE_MS and DEADLINE_MS (core/ack.h) unless the station set them for
// a slower link; a guardian started later keeps them.
extern int silence_ms;
extern int cap_ms;

// How an exchange ended.
inline constexpr int EXCHANGE_ACK = 0;    // ACK read
inline constexpr int EXCHANGE_NO_ACK = 1; // sent, not acknowledged
inline constexpr int EXCHANGE_UNSENT = 2; // the line did not take it all

// Discards unread input on the port (unless an answer is owed), writes
// text and CR LF, and reads the reply byte by byte. Returns EXCHANGE_ACK
// once ACK is read (the owed one passed over); EXCHANGE_NO_ACK
// after silence_ms without a byte (counted from the writes, then from the
// last byte), at end of file (a connection closed mid-reply), on a failing
// read, when stop_fd is readable, or cap_ms after the start (hooks.since_ns),
// writes included. EXCHANGE_UNSENT instead when the line did not take all
// of the text and CR LF: a write failed (the wait still runs, and an ACK
// still counts), or the line took nothing more until the cap, and what it
// did not take is then discarded.
int exchange_command(const char *text, const port &p, const exchange_hooks &hooks = {});

// How an exchange went, in the words of a release message: "sent,
// acknowledged", "sent, not acknowledged" or "not sent: the line did not
// take it".
const char *outcome_words(int outcome);
