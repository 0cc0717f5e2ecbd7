// SPDX-License-Identifier: MIT
// Serving the radio's port to the clients' ptys, one transaction at a
// time, by the rules of route.h, until a stop signal or the port fails.
#pragma once

#include "serial/port.h"
#include "share/client.h"
#include "share/life.h"
#include "share/listen.h"

#include <cstdint>

struct share_run {
	int port_fd;               // the radio's port, open and set up
	const port_kind *kind;     // and its operations
	const char *port_path;     // as given, for messages
	const port_rights *rights; // the port's, for the ptys
	client_slot *clients;      // the ptys, made by make_client, then the connections'
	int count;
	listener *listeners; // --listen's, whose connections are clients too
	int listen_count;
	int notify_fd;     // the clients' watches for opens
	int stop_fd;       // the stop signals, as common/stops.h gives them
	int64_t max_tx_ns; // 0: no limit
	int tty_count;     // clients of --tty, the last of clients, made by make_ttys
	int ptt_line;      // --ptt: TIOCM_RTS or TIOCM_DTR keys the radio, 0 its "ptt on"
	int silence_ms;    // every transaction's limits (core/ack.h)
	int cap_ms;
};

// Serves until stopped, then releases a keyed radio. Every transaction
// and every byte from the radio is logged on stderr with whose it was.
// Returns 0 when it stopped with the radio not keyed, 1 when the radio may
// still be keyed or the port failed (after a message).
int serve_share(const share_run &run);
