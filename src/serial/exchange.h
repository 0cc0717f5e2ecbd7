// SPDX-License-Identifier: MIT
// Command exchange: send one command text and wait for "OK\r\n", as the
// acknowledgement rule (core/ack.h) has it.
#pragma once

#include "serial/fault.h"

#include <cstddef>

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
};

// How an exchange ended.
inline constexpr int EXCHANGE_ACK = 0;    // ACK read
inline constexpr int EXCHANGE_NO_ACK = 1; // sent, not acknowledged
inline constexpr int EXCHANGE_UNSENT = 2; // the line did not take it all

// Discards unread input on the port, writes text and CR LF, and reads the reply
// byte by byte. Returns EXCHANGE_ACK once ACK is read; EXCHANGE_NO_ACK
// after SILENCE_MS without a byte (counted from the writes, then from the
// last byte), at end of file, on a failing read, when stop_fd is readable,
// or DEADLINE_MS after the start, writes included. EXCHANGE_UNSENT instead
// when the line did not take all of the text and CR LF: a write failed
// (the wait still runs, and an ACK still counts), or the line took nothing
// more until DEADLINE_MS, and what it did not take is then discarded.
int exchange_command(const char *text, const port &p, const exchange_hooks &hooks = {});

// How an exchange went, in the words of a release message: "sent,
// acknowledged", "sent, not acknowledged" or "not sent: the line did not
// take it".
const char *outcome_words(int outcome);
