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
// Without a stop descriptor, a link that takes nothing for this long is
// given up: nobody is left to read it.
constexpr int STALLED_MS = 1000;

char line[LINE_CAP];
int64_t line_len;
bool overlong;   // the line in hand outgrew line
int64_t rx_free; // when the receiving side of the line is next idle
int64_t tx_free; // likewise the sending side
int stop = -1;   // serve_link's stop_fd, which cuts every wait short

int64_t later(int64_t a, int64_t b)
{
	return a > b ? a : b;
}

// Waits until ns. Returns false when stop became readable first.
bool pause_until(int64_t ns)
{
	for (;;) {
		int64_t wait = ns - now_ns();
		if (wait <= 0)
			return true;
		struct timespec ts = {static_cast<time_t>(wait / 1000000000LL),
				      static_cast<long>(wait % 1000000000LL)};
		struct pollfd p = {stop, POLLIN, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready > 0)
			return false;
		if (ready < 0 && errno != EINTR) {
			sleep_until(ns);
			return true;
		}
	}
}

// Writes all n bytes to the link. Returns false when stop became readable
// first, or the link failed or stalled.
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
		struct pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
		int ready = poll(p, 2, stop < 0 ? STALLED_MS : -1);
		if (ready == 0 || (ready < 0 && errno != EINTR) || p[1].revents)
			return false;
	}
	return true;
}

// Sends bytes at the line's pace, each written when its last bit would have
// arrived. They are logged first, stamped with when the last one is on the
// wire, so the log line is out before anything the far end does in reply.
bool send_paced(int fd, const char *bytes, size_t n)
{
	int64_t n_ns = static_cast<int64_t>(n) * the_options.byte_ns;
	log_bytes(later(tx_free, now_ns()) + n_ns, "<-", bytes, n);
	if (the_options.byte_ns == 0)
		return put(fd, bytes, n);
	for (size_t i = 0; i < n; i++) {
		tx_free = later(tx_free, now_ns()) + the_options.byte_ns;
		if (!pause_until(tx_free) || !put(fd, bytes + i, 1))
			return false;
	}
	return true;
}

// The line in hand ended with its LF at arrived: logs it at once, then
// answers it once it has arrived.
bool finish_line(int fd, int64_t arrived)
{
	size_t len = static_cast<size_t>(line_len);
	log_bytes(arrived, "->", line, len);
	line_len = 0;
	bool answerable = !overlong && !the_options.silent;
	overlong = false;
	if (!answerable)
		return true;
	if (!pause_until(arrived))
		return false;
	if (the_options.echo && !send_paced(fd, line, len))
		return false;
	char answer[ANSWER_MAX];
	size_t n = answer_line(the_rig, line, len, answer);
	if (n == 0)
		return true;
	if (the_options.latency_ns > 0 && !pause_until(now_ns() + the_options.latency_ns))
		return false;
	return send_paced(fd, answer, n);
}

// Takes n bytes just read from link_fd: paces, logs and answers every line
// they complete. Bytes after a line count as read once it is answered, so
// the log stays in time order. Returns false when stop cut it short.
bool take_bytes(int link_fd, const char *bytes, int64_t n)
{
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
		if (!finish_line(link_fd, rx_free))
			return false;
		at = now_ns();
	}
	return true;
}

} // namespace

void flush_pending()
{
	if (line_len > 0)
		log_bytes(now_ns(), "->", line, static_cast<size_t>(line_len));
	line_len = 0;
	overlong = false;
}

served serve_link(int link_fd, int stop_fd, int child_fd, int idle_ms)
{
	stop = stop_fd;
	int flags = fcntl(link_fd, F_GETFL);
	if (flags != -1)
		fcntl(link_fd, F_SETFL, flags | O_NONBLOCK);
	for (;;) {
		struct pollfd fds[3] = {
			{link_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {child_fd, POLLIN, 0}};
		int ready = poll(fds, 3, idle_ms);
		if (ready == 0)
			return IDLE;
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return CLOSED;
		}
		if (fds[0].revents) {
			char buf[512];
			ssize_t n = read(link_fd, buf, sizeof buf);
			if (n > 0 && !take_bytes(link_fd, buf, n))
				return STOPPED;
			if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
				return CLOSED;
		}
		if (fds[1].revents || fds[2].revents)
			return STOPPED;
	}
}
