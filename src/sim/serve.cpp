// SPDX-License-Identifier: MIT
// Serving the simulated transceiver on one link.
#include "sim/serve.h"

#include "sim/wire.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The most one read takes from the link.
constexpr size_t READ_SIZE = 512;

// What the end of a run takes from the link at most: more than a pty
// holds, and a bound on a writer that goes on.
constexpr size_t DRAIN_CAP = size_t{128} * 1024;

// Whether s.done says to stop, once s.wake is readable in p.
bool stopping(const sim_state &s, const struct pollfd &p)
{
	return p.revents != 0 && s.done();
}

int64_t later(int64_t a, int64_t b)
{
	return a > b ? a : b;
}

// Waits until ns. Returns false when done said to stop first.
bool pause_until(const sim_state &s, int64_t ns)
{
	for (;;) {
		int64_t wait = ns - now_ns();
		if (wait <= 0)
			return true;
		struct timespec ts = span(wait);
		struct pollfd p = {s.wake, POLLIN, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready > 0 && stopping(s, p))
			return false;
		if (ready < 0 && errno != EINTR) {
			sleep_until(ns);
			return true;
		}
	}
}

// Writes all n bytes to the link. Returns false when done said to stop
// first, or the link failed, which s.link_failed then says.
bool put(sim_state &s, int fd, const char *bytes, size_t n)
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
		if (w < 0 && errno != EAGAIN) {
			s.link_failed = true;
			return false;
		}
		struct pollfd p[2] = {{fd, POLLOUT, 0}, {s.wake, POLLIN, 0}};
		int ready = poll(p, 2, -1);
		if ((ready < 0 && errno != EINTR) || (ready > 0 && stopping(s, p[1])))
			return false;
	}
	return true;
}

// Writes n data bytes to the link, under rfc2217 with telnet's escapes.
bool put_data(sim_state &s, int fd, const char *bytes, size_t n)
{
	if (!s.options.rfc2217)
		return put(s, fd, bytes, n);
	unsigned char wire[512];
	for (size_t at = 0; at < n;) {
		size_t piece = n - at < sizeof wire / 2 ? n - at : sizeof wire / 2;
		size_t len = telnet_escape(
			s.telnet, reinterpret_cast<const unsigned char *>(bytes + at), piece, wire);
		if (!put(s, fd, reinterpret_cast<char *>(wire), len))
			return false;
		at += piece;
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
bool send_burst(sim_state &s, int fd, const char *bytes, size_t n, int64_t start)
{
	int64_t byte_ns = s.options.byte_ns;
	int64_t first = later(s.tx_free, start);
	s.tx_free = first + static_cast<int64_t>(n) * byte_ns;
	log_bytes(s.tx_free, "<-", bytes, n);
	for (size_t sent = 0; sent < n;) {
		if (!pause_until(s, first + static_cast<int64_t>(sent + 1) * byte_ns))
			return false;
		size_t due = n;
		if (byte_ns > 0) {
			int64_t on_wire = (now_ns() - first) / byte_ns;
			if (on_wire < static_cast<int64_t>(n))
				due = static_cast<size_t>(on_wire);
		}
		if (!put_data(s, fd, bytes + sent, due - sent))
			return false;
		sent = due;
	}
	return true;
}

// The line in hand ended with its LF at arrived: logs it and, when it is one
// to answer, acts on it at once, so that the final state counts it even if
// the answer is cut short; then, when answering, answers it once it has
// arrived.
bool finish_line(sim_state &s, int fd, int64_t arrived, bool answering)
{
	size_t len = static_cast<size_t>(s.line_len);
	log_bytes(arrived, "->", s.line, len);
	s.line_len = 0;
	bool answerable = !s.overlong && !s.options.silent;
	s.overlong = false;
	if (!answerable)
		return true;
	char answer[ANSWER_MAX];
	size_t n = answer_line(s.radio, s.line, len, answer);
	if (!answering)
		return true;
	if (!pause_until(s, arrived))
		return false;
	if (s.options.echo && !send_burst(s, fd, s.line, len, arrived))
		return false;
	if (n == 0)
		return true;
	// The answer is logged once it is about to go out, not while it
	// waits out the latency, which the end of the run may cut short.
	int64_t start = later(s.tx_free, arrived) + s.options.latency_ns;
	if (s.options.latency_ns > 0 && !pause_until(s, start))
		return false;
	return send_burst(s, fd, answer, n, start);
}

// Receives n bytes just read from link_fd: paces, logs and, when answering,
// answers every line they complete. Bytes after a line count as read once
// its answer is on the wire, so the log stays in time order: on the line's
// clock, not the timer's, so that a late wake-up in one line's pause never
// delays the lines after it. Once done has said to stop, the rest are
// still logged but not answered. Returns false when done said to stop.
bool receive_bytes(sim_state &s, int link_fd, const char *bytes, int64_t n, bool answering)
{
	bool stopped = false;
	int64_t at = now_ns();
	for (int64_t i = 0; i < n; i++) {
		s.rx_free = later(s.rx_free, at) + s.options.byte_ns;
		if (s.line_len == LINE_CAP) {
			log_bytes(s.rx_free, "->", s.line, static_cast<size_t>(s.line_len));
			s.line_len = 0;
			s.overlong = true;
		}
		s.line[s.line_len++] = bytes[i];
		if (bytes[i] != '\n')
			continue;
		if (!finish_line(s, link_fd, s.rx_free, answering && !stopped))
			stopped = true;
		at = later(at, s.tx_free);
	}
	return !stopped;
}

// Logs what a telnet client asked of the line: "rfc2217 speed 9600".
void log_request(const sim_state &s, const telnet_event &ev)
{
	constexpr size_t WORDS = 64;
	char text[WORDS + 1 + TELNET_SB_MAX];
	size_t len = telnet_describe(ev.command, ev.value, text, WORDS);
	if (ev.text_len > 0) {
		text[len++] = ' ';
		memcpy(text + len, ev.text, ev.text_len);
		len += ev.text_len;
	}
	log_bytes(later(now_ns(), s.rx_free), "rfc2217", text, len);
}

// Receives n bytes (READ_SIZE at most) just read from link_fd as
// receive_bytes does; under rfc2217, the telnet commands among them first:
// answered at once, when answering, since they are the server's and never
// cross the line, and logged when they ask something of the line. Returns
// false when done said to stop.
bool receive_read(sim_state &s, int link_fd, const char *bytes, int64_t n, bool answering)
{
	if (!s.options.rfc2217)
		return receive_bytes(s, link_fd, bytes, n, answering);
	char data[READ_SIZE];
	int64_t len = 0;
	bool going = true;
	telnet_event ev;
	for (int64_t i = 0; i < n; i++) {
		telnet_step(&s.telnet, static_cast<unsigned char>(bytes[i]), &ev);
		if (ev.kind == TELNET_DATA)
			data[len++] = static_cast<char>(ev.byte);
		if (ev.kind == TELNET_COM_COMMAND)
			log_request(s, ev);
		if (answering && going && ev.answer_len > 0)
			going = put(s, link_fd, reinterpret_cast<char *>(ev.answer), ev.answer_len);
	}
	return receive_bytes(s, link_fd, data, len, answering && going) && going;
}

} // namespace

void flush_pending(sim_state &s)
{
	if (s.line_len > 0)
		log_bytes(now_ns(), "->", s.line, static_cast<size_t>(s.line_len));
	s.line_len = 0;
	s.overlong = false;
}

served serve_link(sim_state &s, int link_fd, int wake_fd, bool (*done)())
{
	s.wake = wake_fd;
	s.done = done;
	s.link_failed = false;
	if (s.options.rfc2217)
		telnet_start(&s.telnet, TELNET_SERVER, RIG_IDENT, nullptr);
	int flags = fcntl(link_fd, F_GETFL);
	if (flags != -1)
		fcntl(link_fd, F_SETFL, flags | O_NONBLOCK);
	for (;;) {
		struct pollfd fds[2] = {{link_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return CLOSED;
		}
		if (fds[0].revents) {
			char buf[READ_SIZE];
			ssize_t n = read(link_fd, buf, sizeof buf);
			// A client that went away mid-answer ends its connection, not
			// the serving.
			if (n > 0 && !receive_read(s, link_fd, buf, n, true))
				return s.link_failed ? CLOSED : STOPPED;
			if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
				return CLOSED;
		}
		if (stopping(s, fds[1]))
			return STOPPED;
	}
}

void drain_link(sim_state &s, int link_fd)
{
	int flags = fcntl(link_fd, F_GETFL);
	if (flags != -1)
		fcntl(link_fd, F_SETFL, flags | O_NONBLOCK);
	char buf[READ_SIZE];
	for (size_t total = 0; total < DRAIN_CAP;) {
		ssize_t n = read(link_fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		receive_read(s, link_fd, buf, n, false);
		total += static_cast<size_t>(n);
	}
}
