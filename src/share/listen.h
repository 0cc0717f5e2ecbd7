// SPDX-License-Identifier: MIT
// The I/O of --listen: its sockets, and the connections they accept, each
// a client of life.h as a pty is, named in the log by its ADDRESS:PORT.
// A connection that closes or resets is gone at once; a link that dropped
// without a word is found by TCP keepalive and TCP_USER_TIMEOUT once the
// other end has been silent for LINK_DEAD_MS, and is gone then.
#pragma once

#include "share/life.h"
#include "share/options.h"
#include "share/route.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>

struct share_run;

inline constexpr int CONNECTIONS_MAX = 16; // at once, over every --listen
inline constexpr int LINK_DEAD_MS = 6000;
inline constexpr int LISTEN_FDS_MAX = 4; // addresses one --listen may take

struct listener {
	int fds[LISTEN_FDS_MAX];
	int fd_count = 0;
	bool rfc2217 = false, release = false;
	// Out of descriptors, a waiting connection cannot be taken: its
	// socket is left unpolled until then, instead of spun on.
	int64_t resting_until = 0;
};

// Listens on every address item's HOST is (the loopback addresses when it
// names none), at its PORT, once each however often HOST is said to be
// it; a HOST of more than LISTEN_FDS_MAX addresses is refused. Returns 0,
// or -1 with *why set to what went wrong, where to the address it was (or
// item's HOST), and nothing left open.
int open_listener(const listen_item &item, listener *l, char *where, size_t size, const char **why);

// Closes l's sockets.
void close_listener(listener &l);

// Writes ADDRESS:PORT of what fd is bound to (an IPv6 address in brackets),
// or of its other end when peer is true.
void address_of(int fd, bool peer, char *text, size_t size);

// Takes a connection waiting on fd, a socket of listener l, into the first
// free connection slot of run.clients; when none is free, it is closed at
// once, said in the log. Out of descriptors, l rests for LISTEN_REST_MS.
inline constexpr int LISTEN_REST_MS = 1000;
void accept_on(const share_run &run, share_state &route, int l, int fd);

// What to poll for connection client i, in one pollfd (fd -1 for none).
void net_polls(const share_run &run, const share_state &route, int i, struct pollfd *one);

// Acts on what poll said of connection client i: reads it, or sees it gone.
void read_net(const share_run &run, share_state &route, int i, const struct pollfd *one);

// Writes an answer to the connection, as far as it takes it now. Returns
// false when it did not take all of it.
bool net_deliver(client_slot &c, const char *bytes, size_t n);

// Closes connection c, if it has one, at the end of the run.
void close_net(client_slot &c);
