// SPDX-License-Identifier: MIT
// The port: what -p names, and the one seam between the programs and the
// kind of thing it is. Each kind of port is a row of constant operations;
// the port's text picks the row once, before the open, and every use of
// the port from then on goes through it. Nothing above this room touches
// a port's settings, queues or modem lines itself.
//
// The kinds: the serial device (device.h), and a port on the network,
// raw (tcp.h) or with RFC 2217 (rfc2217.h). A port of another kind is a
// file of its own that defines its row, and a line in kind_of_port's
// table (port.cpp); nothing above serial/ changes.
#pragma once

#include "serial/fault.h"
#include "serial/modem.h"

#include <sys/types.h>

// What an open is handed besides the port's text.
struct port_request {
	modem_plan plan;  // the station's, for lines that the open disturbs
	int stop_fd = -1; // ends the wait for another holder early; none when -1
};

// The operations of one kind of port. Each takes the descriptor its open
// returned; that descriptor is what the caller polls (POLLIN before a
// read, POLLOUT before a write, as on any file). Unless said otherwise an
// operation returns 0, or -1 with errno set, and prints nothing.
struct port_kind {
	// Opens and holds the port that text names, for this process alone
	// among the runs on this machine: another holder is waited for, 2 s
	// at most, or until req.stop_fd becomes readable. Returns a descriptor
	// that blocks as usual, or -1 with errno set, *why saying which step
	// failed (PORT_OPEN_STOPPED when the stop came first), and nothing left
	// open.
	int (*open)(const char *text, const port_request &req, port_fault *why);
	// Puts the port in the state the exchange relies on: 9600 8N1, raw, no
	// flow control, reads that return after 0.5 s at most. Every part is
	// tried, and each that fails is handed to told as it fails: a port
	// that cannot be set up still carries the command. Returns 0 when the
	// line took its settings (the read timeout aside), else -1.
	int (*set_up)(int fd, fault_hook told);
	// What a set_up that returned 0 did, in words for a log.
	const char *set_up_words;
	// Carries out plan on the modem lines, at once: MODEM_FAILED with
	// errno set (modem.h).
	modem_outcome (*set_modem)(int fd, const modem_plan &plan);
	// Discards what has come in and has not been read.
	int (*discard_input)(int fd);
	// Discards what was written and has not been sent yet.
	int (*discard_output)(int fd);
	// How many written bytes the port still keeps unsent; -1 with errno
	// where it cannot tell.
	int (*unsent)(int fd);
	// Keeps every other program off the port while on, even those that
	// take no lock; turned off again before the close.
	int (*exclusive)(int fd, bool on);
	// As write(2) and read(2): bytes are the command's and the radio's,
	// whatever the port adds or takes out on its way.
	ssize_t (*write)(int fd, const void *bytes, size_t n);
	ssize_t (*read)(int fd, void *bytes, size_t n);
	// The descriptor besides fd that holds the port for this process (a
	// lock file's, for a kind whose fd cannot carry a flock), which a
	// process sharing the port must keep open with it; -1 for none. A row
	// may leave it nullptr: none.
	int (*held_with)(int fd);
	// Lets go of the port: what it keeps unsent is given the time it
	// needs to leave (1 s at most), the hold ends and the descriptor is
	// closed. Never waits longer, never fails.
	void (*close)(int fd);
};

// An open port: its kind, and the descriptor its open returned (-1 while
// there is none).
struct port {
	const port_kind *kind = nullptr;
	int fd = -1;
};

// The port of a run that neither -p nor TARV_PORT names: the first USB
// serial adapter, as most radios' interfaces are.
inline constexpr char DEFAULT_PORT[] = "/dev/ttyUSB0";

// The kind of port that text names. Never nullptr: what no other kind
// claims is a device's path.
const port_kind *kind_of_port(const char *text);
