// SPDX-License-Identifier: MIT
// Serving the radio's port to the clients.
#include "share/serve.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "common/wirelog.h"
#include "serial/guard.h"
#include "share/answer.h"
#include "share/ptys.h"
#include "share/report.h"
#include "share/serving.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

const share_run *the_run;
share_state the_route;

namespace {

// The line being written to the port.
const char *out_line;
size_t out_len, out_done;
bool writing;
bool draining; // written, and waited for until the line has sent it
// Its reads have ended: a hung-up line says so by POLLHUP, but a port
// that is no serial line (/dev/null, as the tool takes it) is readable for
// ever and gives nothing, so it is not polled for reading any more.
bool port_ended;

// A transaction that ends while its line is still being written takes the
// rest with it: the radio never sees more of it.
void abandon_write()
{
	if (!writing && !draining)
		return;
	if (writing)
		the_run->kind->discard_output(the_run->port_fd);
	writing = draining = false;
}

// Whether the guardian has been told that the radio may be keyed.
bool guard_keying;

// The guardian is started at the first keying, and is told of each one
// before its line is written, so that however zeduvar-share ends from
// then on the radio is released.
void guard_the_keying()
{
	if (start_guard({the_run->kind, the_run->port_fd}, ptt_release_text(), share_guard_hooks) !=
	    0) {
		char text[128];
		snprintf(text, sizeof text, "cannot start the guardian (%s): keyed without one",
			 strerror(errno));
		note(SELF, text);
		return;
	}
	guard_keyed();
	guard_keying = true;
}

// Once the radio is released, the guardian has nothing to do: told as a
// transaction ends, before its client hears of it.
void guard_the_release()
{
	if (guard_keying && !the_route.keyed) {
		guard_released();
		guard_keying = false;
	}
}

void news(int who, int what, size_t count)
{
	if (what >= SENT_ACK && what <= SENT_CUT) {
		guard_the_release();
		abandon_write();
		hand_over(who);
		log_answer(who);
	}
	note_news(who, what, count);
}

// Reads what the radio sent: each byte is the transaction's in flight, or
// nobody's and only logged. Returns false when the port failed.
bool read_port(int64_t now)
{
	char buf[512];
	ssize_t n = the_run->kind->read(the_run->port_fd, buf, sizeof buf);
	if (n < 0)
		return errno == EAGAIN || errno == EINTR;
	// A serial line reads nothing only as it hangs up, which POLLHUP tells.
	if (n == 0 && !isatty(the_run->port_fd))
		port_ended = true;
	size_t stray = 0, stray_len = 0;
	for (size_t i = 0; i < static_cast<size_t>(n); i++) {
		unsigned char byte = static_cast<unsigned char>(buf[i]);
		if (the_route.serving == NOBODY) {
			if (stray_len == 0)
				stray = i;
			stray_len++;
			continue;
		}
		if (stray_len > 0)
			log_named(now, name_of(NOBODY), "<-", buf + stray, stray_len);
		stray_len = 0;
		keep_answer(byte, now);
		reply_byte(the_route, byte, now);
	}
	if (stray_len > 0)
		log_named(now, name_of(NOBODY), "<-", buf + stray, stray_len);
	hand_over(the_route.serving);
	return true;
}

void finish_write(int64_t now)
{
	writing = false;
	// After a second signal nothing waits for the answer, but the release
	// must have left the port before it is closed.
	if (the_route.hurried) {
		draining = true;
		return;
	}
	line_written(the_route, now);
}

// Writes what the port takes of the line in hand. Returns false when the
// port failed.
bool write_port(int64_t now)
{
	while (out_done < out_len) {
		ssize_t w = the_run->kind->write(the_run->port_fd, out_line + out_done,
						 out_len - out_done);
		if (w > 0) {
			out_done += static_cast<size_t>(w);
			continue;
		}
		if (w < 0 && errno == EINTR)
			continue;
		return w < 0 && errno == EAGAIN;
	}
	finish_write(now);
	return true;
}

bool start_next(int64_t now)
{
	if (writing || draining)
		return true;
	size_t len;
	const char *line = next_line(the_route, now, &len);
	if (line == nullptr)
		return true;
	if (the_route.effect == PTT_KEYS)
		guard_the_keying();
	log_named(now_ns(), name_of(the_route.serving), "->", line, len);
	out_line = line;
	out_len = len;
	out_done = 0;
	writing = true;
	return write_port(now);
}

void check_drained(int64_t now)
{
	if (!draining)
		return;
	if (the_run->kind->unsent(the_run->port_fd) > 0 && now < the_route.wait.cap_at)
		return;
	draining = false;
	line_written(the_route, now);
}

// How long poll may wait: until route.h has something to do, or a little
// while the release drains; INT64_MAX for as long as it takes.
int64_t poll_wait(int64_t now)
{
	if (draining)
		return 2 * NS_PER_MS;
	int64_t due = next_due(the_route);
	return due == INT64_MAX ? INT64_MAX : due - now;
}

void take_stops(int64_t now)
{
	for (int sig; (sig = next_stop(the_run->stop_fd)) != 0;) {
		char text[64];
		snprintf(text, sizeof text, "stopped by signal %s", signal_name(sig));
		note(SELF, text);
		stop_share(the_route, now);
	}
}

} // namespace

int serve_share(const share_run &r)
{
	the_run = &r;
	bool release[CLIENTS_MAX] = {};
	for (int i = 0; i < r.count && i < CLIENTS_MAX; i++)
		release[i] = r.clients[i].release;
	start_share(the_route, r.count, release, r.max_tx_ns, news);
	int flags = fcntl(r.port_fd, F_GETFL);
	if (flags != -1)
		fcntl(r.port_fd, F_SETFL, flags | O_NONBLOCK);

	// The stop signals, the watches, the port, stderr and two for each
	// client.
	struct pollfd fds[4 + 2 * CLIENTS_MAX];
	const char *failed = nullptr;
	int why = 0;
	for (;;) {
		int64_t now = now_ns();
		route_tick(the_route, now);
		check_drained(now);
		if (share_finished(the_route))
			break;
		if (!start_next(now)) {
			failed = "write";
			why = errno;
			break;
		}
		fds[0] = {r.stop_fd, POLLIN, 0};
		fds[1] = {r.notify_fd, POLLIN, 0};
		fds[2] = {r.port_fd,
			  static_cast<short>((port_ended ? 0 : POLLIN) | (writing ? POLLOUT : 0)),
			  0};
		// A log that its reader did not take goes on as soon as it can.
		fds[3] = {kept_stream(), POLLOUT, 0};
		for (int i = 0; i < r.count; i++)
			client_polls(i, &fds[4 + 2 * i]);
		int64_t wait = poll_wait(now);
		struct timespec ts = span(wait);
		int ready = ppoll(fds, static_cast<nfds_t>(4) + 2 * static_cast<nfds_t>(r.count),
				  wait == INT64_MAX ? nullptr : &ts, nullptr);
		if (ready < 0 && errno != EINTR) {
			failed = "poll";
			why = errno;
			break;
		}
		if (ready <= 0)
			continue;
		now = now_ns();
		if (fds[0].revents)
			take_stops(now);
		if (fds[1].revents)
			read_opens();
		if ((fds[2].revents & POLLOUT) && writing && !write_port(now)) {
			failed = "write";
			why = errno;
			break;
		}
		if ((fds[2].revents & POLLIN) && !read_port(now)) {
			failed = "read";
			why = errno;
			break;
		}
		if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
			failed = "read";
			why = EIO;
			break;
		}
		for (int i = 0; i < r.count; i++)
			read_client(i, &fds[4 + 2 * i]);
		if (fds[3].revents)
			write_kept();
	}
	if (failed != nullptr) {
		say("zeduvar-share: %s: %s failed: %s\n", r.port_path, failed, strerror(why));
		return 1;
	}
	return the_route.keyed ? 1 : 0;
}
