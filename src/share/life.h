// SPDX-License-Identifier: MIT
// A client's life, whatever kind of client it is: the one place that says
// where it stands and that tells route.h of its comings and goings. The
// kinds do the I/O alone (ptys.cpp a pty's, listen.cpp a connection's) and
// hand this what they saw, as they see it: bytes read, a hang-up, an open,
// an answer to write. Only the last goes back into the kind, to write it.
//
// A new kind of client is one more client_kind, its I/O in a file of its
// own, and a case in deliver() and in serve.cpp's client_polls and
// read_client: it calls life_open when someone opens it,
// life_bytes with what it read (at most client_room(route, i) bytes),
// life_hangup when its holder has gone, life_drained once nothing more of
// that holder's will come, and delivers answers when deliver() asks.
#pragma once

#include "core/telnet.h"
#include "share/client.h"
#include "share/route.h"

#include <cstddef>
#include <cstdint>

struct share_run;

enum client_kind {
	KIND_PTY, // a program on a pty of its own (client.h)
	KIND_NET, // a connection accepted by --listen (listen.h)
	KIND_TTY, // a program on a CUSE serial port of its own (cuse.h)
};

// Where a client stands. Only life.cpp changes it.
enum client_phase {
	CLIENT_NEW,      // made, and nobody seen to open it yet: read as an open one
	CLIENT_OPEN,     // a program or a connection holds it
	CLIENT_GONE,     // its holder has gone and nothing took its place yet
	CLIENT_PUT_BACK, // a pty read to its end and put back for the next program
};

struct client_slot {
	client_pty pty;             // KIND_PTY
	const char *name = nullptr; // for the log: the pty's PATH, or ADDRESS:PORT
	client_kind kind = KIND_PTY;
	client_phase phase = CLIENT_NEW;
	int fd = -1;           // KIND_NET: the connection, -1 while none
	bool release = false;  // given ",release"
	char address[64] = {}; // KIND_NET: its ADDRESS:PORT, which name points to
	char cause[96] = {};   // KIND_NET: how it went, once it has
	bool telnet = false;   // KIND_NET: it speaks telnet, for ",rfc2217"
	telnet_state talk = {};
	int tty = -1; // KIND_TTY: its index as cuse.h counts its clients
};

// Whether c is held, or may be (read as held): bytes from it are its
// holder's.
bool held(const client_slot &c);

// Someone opened client i: a program its pty, or a connection its slot.
void life_open(const share_run &run, share_state &route, int i);

// n bytes read from client i, at most client_room(route, i).
void life_bytes(share_state &route, int i, const char *bytes, size_t n);

// Client i's holder has gone: whatever it left may still be read and
// handed to life_bytes, and counts as the gone holder's.
void life_hangup(const share_run &run, share_state &route, int i);

// Nothing more of the holder that went will come from client i: its
// unfinished line is dropped. With more true, what follows is another
// gone program's, from a pty it left behind.
void life_drained(share_state &route, int i, bool more = false);

// Client i's pty is put back for the next program, or moved aside with
// its link at a new one, for the reason why (nullptr: no news).
void life_put_back(const share_run &run, int i, const char *why = nullptr);

// An answer's bytes for client c: written as its kind writes, and what it
// does not take at once is lost, never waited for, so that a client that
// does not read holds nobody up. Returns false when bytes were lost.
bool deliver(client_slot &c, const char *bytes, size_t n);
