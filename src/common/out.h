// SPDX-License-Identifier: MIT
// Standard output and error, written so that they can never hold a port.
//
// A run that holds a serial port, its lock and perhaps a keyed transmitter
// must not wait on a reader that stopped reading: a full pipe, a stopped
// terminal, a reader that went away. While a port is held, what a stream
// does not take soon is lost, not waited for; SIGPIPE is ignored, so a gone
// reader is an error like any other. Once the port is let go, writes wait
// as any program's do.
#pragma once

#include <cstddef>

// How long, in all, one stream may keep a run waiting while a port is held.
inline constexpr int STREAM_GRACE_MS = 100;

// Started with stdin, stdout or stderr closed (cron, "2>&-"), a program's
// next open would take that number, and a port or pty would receive its
// messages; /dev/null takes each closed one instead. Call it first thing.
void fill_std_fds();

// Whether writes to fd may block with nothing to do about it: anything
// but a socket, a pipe, or a terminal other than a pty's master side.
bool may_block(int fd);

// From now on writes to stdout and stderr wait at most STREAM_GRACE_MS per
// stream, in all, for a reader that does not read. Only a pipe, a socket
// and a terminal other than a pty's master side can be written so: the
// run opens a pipe or terminal again for itself, non-blocking, and sends on
// a socket without waiting. Anything else (a regular file on a frozen or
// hung file system, a pty master, which cannot be opened again, a device)
// may block any write; with keep_others, what goes to it is kept and
// written once free_streams lets the port go. Without, as for a program
// that holds a port for good and logs as it goes, it is written at once.
void hold_streams(bool keep_others = true);

// Writes wait again, as long as they must; what was kept is written.
void free_streams();

// Forgets the streams as held and what was kept of them, writing nothing,
// and closes what was opened for them: for a child process that goes its
// own way.
void drop_streams();

// While streams are held: whether stdout or stderr (fd 1 or 2) is a
// terminal that takes writes as they come without ever blocking.
bool live_terminal(int fd);

// Writes all n bytes to fd, going on after a signal or a short write;
// stops at an error. For descriptors of the run's own.
void write_all(int fd, const char *bytes, size_t n);

// Writes bytes to fd (1 or 2) by the rule above: all of them, or what the
// stream takes. What stderr does not take, and every message after it, is
// kept (64 KiB at most) and written, in order, as soon as the stream takes
// it again, else once free_streams lets the port go. A stream that takes
// nothing while the port is held (see hold_streams) keeps it all, stdout's
// apart (64 KiB too) and written first. What a pipe, socket or terminal on
// stdout does not take is lost.
void put_stream(int fd, const char *bytes, size_t n);

// The same for a line of a log, which gives way to messages: the last
// LOG_RESERVE bytes of what stderr keeps are for messages alone (the
// release and the failure line above all), and once a log line has found
// no room, the log keeps no more.
inline constexpr size_t LOG_RESERVE = 4096;
void put_log(const char *bytes, size_t n);

// While a port is held and stderr has bytes kept that it did not take:
// the descriptor to poll for POLLOUT, else -1. A program that holds the
// port for long calls write_kept once it is writable, so that a reader
// that paused is told the rest as soon as it reads again, not at the end.
int kept_stream();

// Writes what stderr takes now of the kept bytes, without waiting.
void write_kept();

// Formats a message onto stderr by the same rule.
void say(const char *format, ...) // NOLINT(cert-dcl50-cpp)
	__attribute__((format(printf, 1, 2)));
