// SPDX-License-Identifier: MIT
// zeduvar-share's transactions: which client's line goes to the radio
// next, whose the radio's bytes are, and when the transmitter must be
// released. It knows lines, bytes and the clock's readings, not ports.
//
// A client's whole line is a transaction: it goes to the radio as it
// stands, and every byte the radio sends until it ends is that client's,
// for its program to read: once that program has gone, for nobody, even
// when another has opened the pty since.
// It ends as the tool's exchange does: ACK read, silence_ms without a byte
// once the line is written, or cap_ms after it began. Lines are served
// in the order they became whole; a client's next line waits for its
// previous transaction and then queues behind the others.
//
// The transmitter counts as keyed from the moment a "ptt on" is written
// until a "ptt off" is acknowledged, as in a sequence. A release
// (zeduvar-share's own "ptt off") goes ahead of every waiting line, after
// the transaction in flight: when a client of a release pty is gone while
// the radio is keyed by its command, once the radio has been keyed for
// max_tx, and on a stop.
#pragma once

#include "core/ack.h"
#include "core/encode.h"
#include "core/ptt.h"
#include "share/gather.h"

#include <cstddef>
#include <cstdint>

// The ptys, and the connections of --listen.
inline constexpr int CLIENTS_MAX = 48;
// Who a transaction or a byte from the radio belongs to, besides a client's
// index: zeduvar-share's own release, or nobody.
inline constexpr int SELF = -1;
inline constexpr int NOBODY = -2;

// What the log is told, besides the overlong lines of gather.h.
enum route_news {
	SENT_ACK = DROP_ENDED + 1, // a transaction ended: ACK read
	SENT_SILENCE,              // silence_ms without a byte
	SENT_DEADLINE,             // cap_ms in all
	SENT_UNSENT,               // the line was not all written by cap_ms
	SENT_CUT,                  // cut short by a second stop
	RELEASE_LEFT,              // the client of a release pty is gone, the radio keyed by it
	RELEASE_MAX_TX,            // keyed for max_tx
	RELEASE_STOP,              // stopping while keyed
	TAIL_DROPPED,              // a client gone with a line unfinished, of count bytes
	KEYING_DROPPED,            // a "ptt on" of a release pty's client gone, never sent
	RELEASE_LINE,              // a client's PTT line fell
};

struct share_client {
	gathered in;
	bool release; // a release pty
	bool present; // not left since it was last opened
	bool behind;  // left, and what its program wrote is still being read
	bool waiting; // its whole line is queued or in flight
};

struct share_state {
	share_client clients[CLIENTS_MAX];
	int count;
	int queue[CLIENTS_MAX]; // waiting clients, first come first
	int queued;
	// The transaction in flight: who, or NOBODY when none.
	int serving;
	bool unheard;      // the program that wrote its line has gone since
	ack_wait wait;     // for its acknowledgement
	ptt_effect effect; // what its line does to the transmitter
	// The transmitter.
	bool keyed;
	int keyed_by; // whose line keyed it last
	int64_t keyed_at;
	int64_t max_tx_ns; // 0: no limit
	// Every transaction's limits, zeduvar-share's own included:
	// SILENCE_MS and DEADLINE_MS unless it set them for a slower link.
	int silence_ms;
	int cap_ms;
	int release_due; // the route_news that asks for one, or 0 when none
	// Stopping: no client's line starts any more.
	bool stopping;
	bool hurried;                    // a second stop: no more waiting for answers
	bool released;                   // the stop's release has started
	char own[COMMAND_TEXT_SIZE + 2]; // the release's line, CR LF included
	size_t own_len;
	// Keying by a client's PTT line: zeduvar-share's own "ptt on", for
	// that client.
	int key_due;     // the client it is due for, or NOBODY
	bool keying_own; // the transaction in flight is one
	char own_on[COMMAND_TEXT_SIZE + 2];
	size_t own_on_len;
	// Or, with by_line (--ptt rts|dtr), by the radio port's own line,
	// which no transaction waits for.
	bool by_line;
	bool line_up;   // the port's line is up for a keying
	bool line_drop; // a client's "ptt off" was acknowledged while it was
	// Told what happens; who is a client, SELF or NOBODY. None when nullptr.
	void (*news)(int who, int what, size_t count);
};

// Sets s up for count clients (at most CLIENTS_MAX), release[i] true for a
// release pty, with a limit on keying of max_tx_ns (0: none), and the
// default limits for each transaction, which the caller may then change.
void start_share(share_state &s, int count, const bool *release, int64_t max_tx_ns,
		 void (*news)(int who, int what, size_t count));

// How many bytes client c may give now; 0 holds it back.
size_t client_room(const share_state &s, int c);

// Takes n bytes (at most client_room) from client c: its program's, or
// once it has left and until it is drained, the program's that left.
void take_client(share_state &s, int c, const char *bytes, size_t n);

// Someone opened client c again.
void client_came(share_state &s, int c);

// Whether client c is a release client from now on: a connection's is its
// --listen's.
void set_release(share_state &s, int c, bool release);

// Whether client c has nothing of anyone's left: no bytes, no line queued
// or in flight. A connection's place is given to a new one only then.
bool client_idle(const share_state &s, int c);

// The last descriptor of client c's pty closed. Its bytes still unread may
// follow; client_drained says when there are none. Whatever it wrote is
// served, its answers reaching nobody, but on a release pty its "ptt on"
// is dropped: nobody is left to let go.
void client_left(share_state &s, int c);

// Client c's PTT line rose: the radio is keyed for it by zeduvar-share's
// own "ptt on", ahead of every waiting line, as a transaction whose answer
// goes to nobody. Returns false, and keys nothing, when the radio is keyed
// or being keyed for another client, or when stopping: one owner at a
// time.
bool line_raised(share_state &s, int c);

// With s.by_line: what the radio port's PTT line must do now, ahead of
// any transaction: 1 rise (the radio keyed for the client due from now
// on), -1 fall (released: by a line, a client's acknowledged "ptt off",
// max_tx or a stop), 0 nothing.
int port_line_step(share_state &s, int64_t now);

// Client c's PTT line fell, or c closed it raised: a keying of its not yet
// sent is dropped, and a keyed radio is released, whoever keyed it, since
// anyone may stop a transmission. Returns whether it did either.
bool line_lowered(share_state &s, int c);

// Nothing more will come from the client that left: its unfinished line
// is dropped, its whole lines are still served. With more true, what
// follows is another gone program's; else bytes taken from then on are
// those of the program on the pty now.
void client_drained(share_state &s, int c, bool more = false);

// Starts the next transaction when none is in flight and one is due.
// Returns its line and sets *len, or returns nullptr.
const char *next_line(share_state &s, int64_t now, size_t *len);

// Whether the answer in flight, or the one that has just ended, is for
// client c: its line's program has not gone since it wrote it.
bool heard_by(const share_state &s, int c);

// The line in flight is all on the port.
void line_written(share_state &s, int64_t now);

// One byte from the radio: returns whose it is (a client, SELF or NOBODY).
// It may end the transaction in flight.
int reply_byte(share_state &s, unsigned char byte, int64_t now);

// The clock has reached now: ends the transaction in flight when its time
// is up, and asks for a release when the radio has been keyed too long.
void route_tick(share_state &s, int64_t now);

// When route_tick has something to do next; INT64_MAX for never.
int64_t next_due(const share_state &s);

// A stop signal: no client's line starts any more; a keyed radio is
// released after the transaction in flight. A second one cuts short every
// wait for an answer, never the writing of a release.
void stop_share(share_state &s, int64_t now);

// Stopped, and nothing left to do.
bool share_finished(const share_state &s);
