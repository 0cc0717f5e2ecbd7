// SPDX-License-Identifier: MIT
// A port on the network, "tcp:HOST:PORT": a TCP connection to a serial
// server (ser2net, a serial-to-network box) that carries the radio's bytes
// as they are, both ways. The far end keeps the line's settings and modem
// lines: raw TCP carries neither. rfc2217.h builds on it.
#pragma once

#include "serial/port.h"

// The raw network port's row of operations.
extern const port_kind TCP_PORT;

// Connects to address, "HOST:PORT" (an IPv6 address in brackets; HOST a
// name or a number, PORT a number or a service's name), for the port named
// text. Every address the name resolves to is tried in turn, within 2 s in
// all, or until req.stop_fd becomes readable; the connection sends each
// write at once (TCP_NODELAY). Runs on one address from this machine take
// turns first: an exclusive flock on a lock file named after the address
// in the lock folder (removed again as the port is let go), waited for
// 2 s at most as for a device; a folder
// where the file cannot be made leaves the run unlocked, as a file system
// without locks does. Returns a descriptor that blocks as usual, or -1
// with errno set, *why saying what failed (PORT_CANNOT_OPEN, with a reason
// of its own for a text that is no address or a name that does not
// resolve; PORT_HELD with the holder; PORT_OPEN_STOPPED), and nothing left
// open.
int open_tcp(const char *text, const char *address, const port_request &req, port_fault *why);

// The lock file's descriptor that open_tcp holds beside fd.
int tcp_lock_fd(int fd);

// Lets go of what open_tcp opened: the connection is closed (the kernel
// still sends what it keeps, without holding the run), then the lock.
void close_tcp(int fd);

// As send(2) without a signal for a connection the far end has closed,
// and as recv(2). A write fails with EPIPE once the far end has closed
// its side: it would take bytes that nobody reads.
ssize_t tcp_write(int fd, const void *bytes, size_t n);
ssize_t tcp_read(int fd, void *bytes, size_t n);

// Has what comes next acknowledged as it comes, for a while: a far end
// that sends its answers in several small writes, each waiting for the
// last to be acknowledged (Nagle's rule, as ser2net's does after an RFC
// 2217 command), would otherwise hold the reply for the 40 ms of a
// delayed acknowledgement. tcp_write does it after each write.
void tcp_ack_at_once(int fd);

// Discards what has come in on the connection and not been read, without
// waiting; bytes still on their way are not reached.
int tcp_discard_input(int fd);

// What the kernel keeps of the writes and has not sent yet.
int tcp_unsent(int fd);

// Nothing keeps other programs off an address but the lock file: does
// nothing, and returns 0.
int tcp_exclusive(int fd, bool on);
