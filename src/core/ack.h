// SPDX-License-Identifier: MIT
// The acknowledgement rule: what the transceiver answers to a command it
// took, and how long a wait for that answer may last. No I/O: whoever
// reads the line feeds the bytes and the clock to an ack_wait, which says
// when the wait is over and how it ended; the tool's blocking exchange and
// zeduvar-share's poll loop both drive it.
#pragma once

#include <cstdint>

// The acknowledgement, and how long the wait for it may last.
inline constexpr char ACK[] = "OK\r\n";
inline constexpr int ACK_LEN = 4;
inline constexpr int SILENCE_MS = 500;    // no byte for this long: no answer
inline constexpr int DEADLINE_MS = 10000; // writes and wait, whatever arrives

// One step of the acknowledgement matcher: given how many bytes of ACK
// matched so far (0 to ACK_LEN - 1) and the next byte read, returns how many
// match now. ACK_LEN means the acknowledgement is complete; it is reached
// exactly when ACK occurs in the bytes fed in.
constexpr int ack_step(int matched, unsigned char byte)
{
	if (byte == static_cast<unsigned char>(ACK[matched]))
		return matched + 1;
	// ACK has no border but its first byte, so that is the only restart.
	return byte == static_cast<unsigned char>(ACK[0]) ? 1 : 0;
}

// How a wait for the acknowledgement stands.
enum ack_end {
	ACK_PENDING, // not over yet
	ACK_ACKED,   // ACK read
	ACK_SILENT,  // the silence without a byte once the command was written
	ACK_CAPPED,  // the cap since the start, the command written
	ACK_UNSENT,  // the cap since the start, the command not all written
};

// One command's wait. Times are nanoseconds on one monotonic clock, the
// caller's. A plain record with no initializers of its own, so that a
// static one that holds it needs no guard from the C++ runtime, which the
// programs do not link: ack_start makes one.
struct ack_wait {
	int matched;        // bytes of ACK matched
	bool written;       // the command is all on the line
	int64_t cap_at;     // the end of the whole exchange, writes included
	int64_t silent_at;  // once written: no byte by then is silence
	int64_t silence_ns; // how long a silence ends the wait
	int owed;           // ACKs that answer an earlier command, passed over
};

inline constexpr int64_t ACK_NS_PER_MS = 1000000;

// A wait that starts at now, before the command is written; a station on
// a slower link gives longer limits than SILENCE_MS and DEADLINE_MS.
constexpr ack_wait ack_start(int64_t now, int silence_limit_ms = SILENCE_MS,
			     int cap_limit_ms = DEADLINE_MS)
{
	return {0, false, now + cap_limit_ms * ACK_NS_PER_MS, 0, silence_limit_ms * ACK_NS_PER_MS,
		0};
}

// The command goes out while the answer to the one before it may still be
// on its way: a stop cut that wait short after matched bytes of its ACK,
// and the release followed at once. The transceiver answers in order, so
// the first ACK to come is that late one, and only the next is this
// command's; taken for this one's, a late answer to "ptt on" would pass
// for the release's.
constexpr void ack_owe(ack_wait &w, int matched)
{
	w.owed = 1;
	w.matched = matched;
}

// The command is all written at now: silence counts from here.
constexpr void ack_written(ack_wait &w, int64_t now)
{
	w.written = true;
	w.silent_at = now + w.silence_ns;
}

// Feeds the next byte read, at now: ACK_ACKED once it completes ACK, else
// ACK_PENDING, the silence counted again from this byte.
constexpr ack_end ack_byte(ack_wait &w, unsigned char byte, int64_t now)
{
	w.matched = ack_step(w.matched, byte);
	if (w.matched == ACK_LEN) {
		if (w.owed == 0)
			return ACK_ACKED;
		w.owed--;
		w.matched = 0;
	}
	w.silent_at = now + w.silence_ns;
	return ACK_PENDING;
}

// Whether the clock has ended the wait by now, and how.
constexpr ack_end ack_clock(const ack_wait &w, int64_t now)
{
	if (now >= w.cap_at)
		return w.written ? ACK_CAPPED : ACK_UNSENT;
	if (w.written && now >= w.silent_at)
		return ACK_SILENT;
	return ACK_PENDING;
}

// The time at which the clock would next end the wait, if nothing comes.
constexpr int64_t ack_due(const ack_wait &w)
{
	return w.written && w.silent_at < w.cap_at ? w.silent_at : w.cap_at;
}
