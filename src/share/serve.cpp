// SPDX-License-Identifier: MIT
// Serving the radio's port to the clients.
#include "share/serve.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "common/wirelog.h"
#include "serial/guard.h"
#include "serial/modem.h"
#include "share/answer.h"
#include "share/cuse.h"
#include "share/listen.h"
#include "share/ptys.h"
#include "share/report.h"
#include "share/ttys.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The transactions: big for a stack, and one a process. At namespace
// scope, since a function's static of a type with member initializers is
// guarded by the C++ runtime's __cxa_guard, which the C library lacks.
share_state the_route;

// The run being served and its transactions, for news(), which route.h
// calls with no more than what it tells.
const share_run *served;
share_state *routed;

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
void abandon_write(const share_run &run)
{
	if (!writing && !draining)
		return;
	if (writing)
		run.kind->discard_output(run.port_fd);
	writing = draining = false;
}

// Whether the guardian has been told that the radio may be keyed.
bool guard_keying;

// The guardian is started at the first keying, and is told of each one
// before its line is written, so that however zeduvar-share ends from
// then on the radio is released.
void guard_the_keying(const share_run &run)
{
	guard_hooks hooks = share_guard_hooks;
	hooks.keying_line = run.ptt_line;
	if (start_guard({run.kind, run.port_fd}, ptt_release_text(), hooks) != 0 ||
	    guard_keyed() != 0) {
		char text[128];
		snprintf(text, sizeof text, "cannot start the guardian (%s): keyed without one",
			 strerror(errno));
		note(run, SELF, text);
		return;
	}
	guard_keying = true;
}

// Once the radio is released, the guardian has nothing to do: told as a
// transaction ends, before its client hears of it.
void guard_the_release(const share_state &route)
{
	if (guard_keying && !route.keyed) {
		guard_released();
		guard_keying = false;
	}
}

// With --ptt rts|dtr, a client's line is the radio port's: raised once the
// guardian knows, so that it is dropped however zeduvar-share ends (by the
// guardian before its release, and by its close of the port, with HUPCL,
// at the last).
void drive_line(const share_run &run, share_state &route, int64_t now)
{
	int step = port_line_step(route, now);
	if (step == 0)
		return;
	if (step > 0)
		guard_the_keying(run);
	modem_plan plan;
	(step > 0 ? plan.raise : plan.drop) = run.ptt_line;
	const char *line = run.ptt_line == TIOCM_RTS ? "RTS" : "DTR";
	char text[160];
	if (run.kind->set_modem(run.port_fd, plan) == MODEM_FAILED)
		snprintf(text, sizeof text, "cannot %s the port's %s: %s",
			 step > 0 ? "raise" : "drop", line, strerror(errno));
	else if (step > 0)
		snprintf(text, sizeof text, "the port's %s raised: keyed for %.100s", line,
			 name_of(run, route.keyed_by));
	else
		snprintf(text, sizeof text, "the port's %s dropped: released", line);
	note(run, SELF, text);
	if (step < 0)
		guard_the_release(route);
}

void news(int who, int what, size_t count)
{
	if (what >= SENT_ACK && what <= SENT_CUT) {
		// A wait cut short may still have its answer on the way.
		if (guard_keying && what != SENT_CUT)
			guard_answered();
		guard_the_release(*routed);
		abandon_write(*served);
		hand_over(*served, *routed, who);
		log_answer(*served, who);
	}
	note_news(*served, *routed, who, what, count);
}

// Reads what the radio sent: each byte is the transaction's in flight, or
// nobody's and only logged. Returns false when the port failed.
bool read_port(const share_run &run, share_state &route, int64_t now)
{
	char buf[512];
	ssize_t n = run.kind->read(run.port_fd, buf, sizeof buf);
	if (n < 0)
		return errno == EAGAIN || errno == EINTR;
	// A serial line reads nothing only as it hangs up, which POLLHUP tells.
	if (n == 0 && !isatty(run.port_fd))
		port_ended = true;
	size_t stray = 0, stray_len = 0;
	for (size_t i = 0; i < static_cast<size_t>(n); i++) {
		unsigned char byte = static_cast<unsigned char>(buf[i]);
		if (route.serving == NOBODY) {
			if (stray_len == 0)
				stray = i;
			stray_len++;
			continue;
		}
		if (stray_len > 0)
			log_named(now, name_of(run, NOBODY), "<-", buf + stray, stray_len);
		stray_len = 0;
		keep_answer(run, route, byte, now);
		reply_byte(route, byte, now);
	}
	if (stray_len > 0)
		log_named(now, name_of(run, NOBODY), "<-", buf + stray, stray_len);
	hand_over(run, route, route.serving);
	return true;
}

void finish_write(share_state &route, int64_t now)
{
	writing = false;
	// After a second signal nothing waits for the answer, but the release
	// must have left the port before it is closed.
	if (route.hurried) {
		draining = true;
		return;
	}
	line_written(route, now);
}

// Writes what the port takes of the line in hand. Returns false when the
// port failed.
bool write_port(const share_run &run, share_state &route, int64_t now)
{
	while (out_done < out_len) {
		ssize_t w = run.kind->write(run.port_fd, out_line + out_done, out_len - out_done);
		if (w > 0) {
			out_done += static_cast<size_t>(w);
			continue;
		}
		if (w < 0 && errno == EINTR)
			continue;
		return w < 0 && errno == EAGAIN;
	}
	finish_write(route, now);
	return true;
}

bool start_next(const share_run &run, share_state &route, int64_t now)
{
	if (writing || draining)
		return true;
	size_t len;
	const char *line = next_line(route, now, &len);
	if (line == nullptr)
		return true;
	if (route.effect == PTT_KEYS)
		guard_the_keying(run);
	if (guard_keying)
		guard_waiting();
	log_named(now_ns(), name_of(run, route.serving), "->", line, len);
	out_line = line;
	out_len = len;
	out_done = 0;
	writing = true;
	return write_port(run, route, now);
}

void check_drained(const share_run &run, share_state &route, int64_t now)
{
	if (!draining)
		return;
	if (run.kind->unsent(run.port_fd) > 0 && now < route.wait.cap_at)
		return;
	draining = false;
	line_written(route, now);
}

// What to poll for client i, in two pollfds, as its kind says.
void client_polls(const share_run &run, const share_state &route, int i, struct pollfd *two)
{
	if (run.clients[i].kind == KIND_NET) {
		net_polls(run, route, i, two);
		two[1] = {-1, 0, 0};
	} else if (run.clients[i].kind == KIND_TTY) {
		// Its session is polled for all of the devices.
		two[0] = two[1] = {-1, 0, 0};
	} else {
		pty_polls(run, route, i, two);
	}
}

// Acts on what poll said of client i, as its kind says.
void read_client(const share_run &run, share_state &route, int i, const struct pollfd *two)
{
	if (run.clients[i].kind == KIND_NET)
		read_net(run, route, i, two);
	else if (run.clients[i].kind == KIND_PTY)
		read_pty(run, route, i, two);
}

// How long poll may wait: until route.h has something to do, or a little
// while the release drains; INT64_MAX for as long as it takes.
int64_t poll_wait(const share_state &route, int64_t now)
{
	if (draining)
		return 2 * NS_PER_MS;
	int64_t due = next_due(route);
	return due == INT64_MAX ? INT64_MAX : due - now;
}

void take_stops(const share_run &run, share_state &route, int64_t now)
{
	for (int sig; (sig = next_stop(run.stop_fd)) != 0;) {
		char text[64];
		snprintf(text, sizeof text, "stopped by signal %s", signal_name(sig));
		note(run, SELF, text);
		stop_share(route, now);
	}
}

} // namespace

int serve_share(const share_run &r)
{
	share_state &route = the_route;
	served = &r;
	routed = &route;
	bool release[CLIENTS_MAX] = {};
	for (int i = 0; i < r.count && i < CLIENTS_MAX; i++)
		release[i] = r.clients[i].release;
	start_share(route, r.count, release, r.max_tx_ns, news);
	route.by_line = r.ptt_line != 0;
	route.silence_ms = r.silence_ms;
	route.cap_ms = r.cap_ms;
	bind_ttys(r, route);
	int flags = fcntl(r.port_fd, F_GETFL);
	if (flags != -1)
		fcntl(r.port_fd, F_SETFL, flags | O_NONBLOCK);

	// The stop signals, the watches, the port, stderr, the sockets of
	// --listen, the devices' sessions, and those of the clients' two that
	// have a descriptor: ppoll refuses more entries than RLIMIT_NOFILE,
	// which a run with few descriptors and many connections would pass.
	struct pollfd fds[4 + LISTENS_MAX * LISTEN_FDS_MAX + 2 * CLIENTS_MAX + TTYS_MAX];
	struct pollfd asked[2 * CLIENTS_MAX]; // each client's two, as its kind asks
	int asked_at[2 * CLIENTS_MAX];        // which of asked each polled one is
	const char *failed = nullptr;
	int why = 0;
	for (;;) {
		int64_t now = now_ns();
		route_tick(route, now);
		check_drained(r, route, now);
		// Before the next line is started: a blocked write of a device's
		// may give the route a whole one. Before the port's line is
		// driven: the end of a quiet open may raise a client's.
		int64_t tty_due = tty_tick(now);
		drive_line(r, route, now);
		if (share_finished(route))
			break;
		if (!start_next(r, route, now)) {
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
		nfds_t n = 4;
		int64_t wait = poll_wait(route, now);
		for (int l = 0; l < r.listen_count; l++) {
			int64_t rest = r.listeners[l].resting_until - now;
			if (rest > 0 && rest < wait)
				wait = rest;
			for (int k = 0; k < r.listeners[l].fd_count; k++)
				fds[n++] = {rest > 0 ? -1 : r.listeners[l].fds[k], POLLIN, 0};
		}
		if (tty_due != INT64_MAX && tty_due - now < wait)
			wait = tty_due - now;
		struct pollfd *ttys = &fds[n];
		n += static_cast<nfds_t>(tty_polls(ttys));
		nfds_t first = n;
		for (int i = 0; i < r.count; i++)
			client_polls(r, route, i, asked + static_cast<ptrdiff_t>(2) * i);
		for (int k = 0; k < 2 * r.count; k++)
			if (asked[k].fd >= 0) {
				asked_at[n - first] = k;
				fds[n++] = asked[k];
			}
		struct timespec ts = span(wait);
		int ready = ppoll(fds, n, wait == INT64_MAX ? nullptr : &ts, nullptr);
		if (ready < 0 && errno != EINTR) {
			failed = "poll";
			why = errno;
			break;
		}
		if (ready <= 0)
			continue;
		now = now_ns();
		if (fds[0].revents)
			take_stops(r, route, now);
		if (fds[1].revents)
			read_opens(r, route);
		if ((fds[2].revents & POLLOUT) && writing && !write_port(r, route, now)) {
			failed = "write";
			why = errno;
			break;
		}
		if ((fds[2].revents & POLLIN) && !read_port(r, route, now)) {
			failed = "read";
			why = errno;
			break;
		}
		if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
			failed = "read";
			why = EIO;
			break;
		}
		for (nfds_t k = first; k < n; k++)
			asked[asked_at[k - first]].revents = fds[k].revents;
		for (int i = 0; i < r.count; i++)
			read_client(r, route, i, asked + static_cast<ptrdiff_t>(2) * i);
		// A device taken away cannot be served again: the run stops, and
		// a keyed radio is released first.
		if (serve_ttys(ttys, now) && !route.stopping) {
			note(r, SELF, "a --tty's session ended: stopping");
			stop_share(route, now);
		}
		n = 4;
		for (int l = 0; l < r.listen_count; l++)
			for (int k = 0; k < r.listeners[l].fd_count; k++, n++)
				if (fds[n].revents)
					accept_on(r, route, l, fds[n].fd);
		if (fds[3].revents)
			write_kept();
	}
	if (failed != nullptr) {
		say("zeduvar-share: %s: %s failed: %s\n", r.port_path, failed, strerror(why));
		return 1;
	}
	return route.keyed ? 1 : 0;
}
