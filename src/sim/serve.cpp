// SPDX-License-Identifier: MIT
// Serving the simulated transceiver on one link.
#include "sim/serve.h"

#include "sim/model.h"
#include "sim/wire.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

sim_options the_options;
rig the_rig;

namespace {

// A longer line is logged in pieces of this size, and never answered.
constexpr int64_t LINE_CAP = 4096;
// What the end of a run takes from the link at most: more than a pty
// holds, and a bound on a writer that goes on.
constexpr size_t DRAIN_CAP = size_t{128} * 1024;

char line[LINE_CAP];
int64_t line_len;
bool overlong;   // the line in hand outgrew line
int64_t rx_free; // when the receiving side of the line is next idle
int64_t tx_free; // likewise the sending side
int wake = -1;   // serve_link's wake_fd and done, which may cut any wait short
bool (*done)();

// Whether done says to stop, once wake is readable in p.
bool stopping(const struct pollfd &p)
{
	return p.revents != 0 && done();
}

int64_t later(int64_t a, int64_t b)
{
	return a > b ? a : b;
}

// Waits until ns. Returns false when done said to stop first.
bool pause_until(int64_t ns)
{
	for (;;) {
		int64_t wait = ns - now_ns();
		if (wait <= 0)
			return true;
		struct timespec ts = {static_cast<time_t>(wait / 1000000000LL),
				      static_cast<long>(wait % 1000000000LL)};
		struct pollfd p = {wake, POLLIN, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready > 0 && stopping(p))
			return false;
		if (ready < 0 && errno != EINTR) {
			sleep_until(ns);
			return true;
		}
	}
}

// Writes all n bytes to the link. Returns false when done said to stop
// first, or the link failed.
bool put(int fd, const char *bytes, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, bytes, n);
		if (w > 0) {
			bytes += w;
			n -= static_cast<size_t>(w);
			continue;
		}
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0 && errno != EAGAIN)
			return false;
		struct pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
		int ready = poll(p, 2, -1);
		if ((ready < 0 && errno != EINTR) || (ready > 0 && stopping(p[1])))
			return false;
	}
	return true;
}

// Sends bytes as a UART with a FIFO sends a burst: the first goes on the
// wire at start, or once the line is free, and each one after it a byte
// time after the one before, counted from that first one. Counted from the
// last write instead, every late wake-up would push all later bytes back;
// this way it delays one write, and the bytes that fell due meanwhile go
// with it. Each byte is written when its last bit would have arrived. They
// are logged first, stamped with when the last one is on the wire, so the
// log line is out before anything the far end does in reply.
bool send_burst(int fd, const char *bytes, size_t n, int64_t start)
{
	int64_t byte_ns = the_options.byte_ns;
	int64_t first = later(tx_free, start);
	tx_free = first + static_cast<int64_t>(n) * byte_ns;
	log_bytes(tx_free, "<-", bytes, n);
	for (size_t sent = 0; sent < n;) {
		if (!pause_until(first + static_cast<int64_t>(sent + 1) * byte_ns))
			return false;
		size_t due = n;
		if (byte_ns > 0) {
			int64_t on_wire = (now_ns() - first) / byte_ns;
			if (on_wire < static_cast<int64_t>(n))
				due = static_cast<size_t>(on_wire);
		}
		if (!put(fd, bytes + sent, due - sent))
			return false;
		sent = due;
	}
	return true;
}

// The line in hand ended with its LF at arrived: logs it and, when it is one
// to answer, acts on it at once, so that the final state counts it even if
// the answer is cut short; then, when answering, answers it once it has
// arrived.
bool finish_line(int fd, int64_t arrived, bool answering)
{
	size_t len = static_cast<size_t>(line_len);
	log_bytes(arrived, "->", line, len);
	line_len = 0;
	bool answerable = !overlong && !the_options.silent;
	overlong = false;
	if (!answerable)
		return true;
	char answer[ANSWER_MAX];
	size_t n = answer_line(the_rig, line, len, answer);
	if (!answering)
		return true;
	if (!pause_until(arrived))
		return false;
	if (the_options.echo && !send_burst(fd, line, len, arrived))
		return false;
	if (n == 0)
		return true;
	// The answer is logged once it is about to go out, not while it
	// waits out the latency, which the end of the run may cut short.
	int64_t start = later(tx_free, arrived) + the_options.latency_ns;
	if (the_options.latency_ns > 0 && !pause_until(start))
		return false;
	return send_burst(fd, answer, n, start);
}

// Takes n bytes just read from link_fd: paces, logs and, when answering,
// answers every line they complete. Bytes after a line count as read once
// its answer is on the wire, so the log stays in time order: on the line's
// clock, not the timer's, so that a late wake-up in one line's pause never
// delays the lines after it. Once done has said to stop, the rest are
// still logged but not answered. Returns false when done said to stop.
bool take_bytes(int link_fd, const char *bytes, int64_t n, bool answering)
{
	bool stopped = false;
	int64_t at = now_ns();
	for (int64_t i = 0; i < n; i++) {
		rx_free = later(rx_free, at) + the_options.byte_ns;
		if (line_len == LINE_CAP) {
			log_bytes(rx_free, "->", line, static_cast<size_t>(line_len));
			line_len = 0;
			overlong = true;
		}
		line[line_len++] = bytes[i];
		if (bytes[i] != '\n')
			continue;
		if (!finish_line(link_fd, rx_free, answering && !stopped))
			stopped = true;
		at = later(at, tx_free);
	}
	return !stopped;
}

} // namespace

void flush_pending()
{
	if (line_len > 0)
		log_bytes(now_ns(), "->", line, static_cast<size_t>(line_len));
	line_len = 0;
	overlong = false;
}

served serve_link(int link_fd, int wake_fd, bool (*done_fn)())
{
	wake = wake_fd;
	done = done_fn;
	int flags = fcntl(link_fd, F_GETFL);
	if (flags != -1)
		fcntl(link_fd, F_SETFL, flags | O_NONBLOCK);
	for (;;) {
		struct pollfd fds[2] = {{link_fd, POLLIN, 0}, {wake, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return CLOSED;
		}
		if (fds[0].revents) {
			char buf[512];
			ssize_t n = read(link_fd, buf, sizeof buf);
			if (n > 0 && !take_bytes(link_fd, buf, n, true))
				return STOPPED;
			if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
				return CLOSED;
		}
		if (stopping(fds[1]))
			return STOPPED;
	}
}

void drain_link(int link_fd)
{
	int flags = fcntl(link_fd, F_GETFL);
	if (flags != -1)
		fcntl(link_fd, F_SETFL, flags | O_NONBLOCK);
	char buf[512];
	for (size_t total = 0; total < DRAIN_CAP;) {
		ssize_t n = read(link_fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		take_bytes(link_fd, buf, n, false);
		total += static_cast<size_t>(n);
	}
}
