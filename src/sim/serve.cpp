// Serving the simulated transceiver on one link.
#include "sim/serve.h"

#include "sim/model.h"
#include "sim/wire.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

sim_options sim;
rig the_rig;

namespace {

// A longer line is logged, and left unanswered, in pieces of this size.
constexpr int64_t LINE_CAP = 4096;

char line[LINE_CAP];
int64_t line_len;
int64_t rx_free; // when the receiving side of the line is next idle
int64_t tx_free; // likewise the sending side

// Sends bytes one at a time at the line's pace, each written when its last
// bit would have arrived, then logs them.
void send_paced(int fd, const char *bytes, size_t n)
{
	if (sim.byte_ns == 0) {
		write_all(fd, bytes, n);
	} else {
		for (size_t i = 0; i < n; i++) {
			int64_t t = now_ns();
			tx_free = (tx_free > t ? tx_free : t) + sim.byte_ns;
			sleep_until(tx_free);
			write_all(fd, bytes + i, 1);
		}
	}
	log_bytes(now_ns(), "<-", bytes, n);
}

void finish_line(int fd, int64_t arrived)
{
	sleep_until(arrived);
	log_bytes(arrived, "->", line, static_cast<size_t>(line_len));
	size_t len = static_cast<size_t>(line_len);
	line_len = 0;
	if (sim.silent)
		return;
	if (sim.echo)
		send_paced(fd, line, len);
	char answer[ANSWER_MAX];
	size_t n = answer_line(the_rig, line, len, answer);
	if (n == 0)
		return;
	if (sim.latency_ns > 0)
		sleep_until(now_ns() + sim.latency_ns);
	send_paced(fd, answer, n);
}

// Takes n bytes received on link_fd at time at: paces, logs and answers
// every line they complete.
void take_bytes(int link_fd, const char *bytes, int64_t n, int64_t at)
{
	for (int64_t i = 0; i < n; i++) {
		rx_free = (rx_free > at ? rx_free : at) + sim.byte_ns;
		line[line_len++] = bytes[i];
		if (bytes[i] == '\n' || line_len == LINE_CAP)
			finish_line(link_fd, rx_free);
	}
}

} // namespace

void flush_pending()
{
	if (line_len > 0)
		log_bytes(now_ns(), "->", line, static_cast<size_t>(line_len));
	line_len = 0;
}

served serve_link(int link_fd, int stop_fd, int idle_ms)
{
	for (;;) {
		struct pollfd fds[2] = {{link_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		int ready = poll(fds, 2, idle_ms);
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
			if (n > 0)
				take_bytes(link_fd, buf, n, now_ns());
			else if (n == 0 || (errno != EINTR && errno != EAGAIN))
				return CLOSED;
		}
		if (fds[1].revents)
			return STOPPED;
	}
}
