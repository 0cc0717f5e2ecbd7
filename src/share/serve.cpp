// SPDX-License-Identifier: MIT
// Serving the radio's port to the clients.
#include "share/serve.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "common/wirelog.h"
#include "serial/exchange.h"
#include "share/route.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const share_run *run;
share_state state;

// The answer of the transaction in flight, held for its log line.
char answer[LOG_PIECE];
size_t answer_len;
int64_t answer_at;
bool answer_lost; // the client did not take all of it

// The line being written to the port.
const char *out_line;
size_t out_len, out_done;
bool writing;
bool draining; // written, and waited for until the line has sent it

const char *name_of(int who)
{
	if (who >= 0)
		return run->clients[who].link;
	return who == SELF ? "zeduvar-share" : "-";
}

void note(int who, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(int who, const char *format, ...)
{
	char text[256];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(text, sizeof text, format, args);
	va_end(args);
	if (n > 0)
		log_named(now_ns(), name_of(who), "--", text,
			  static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
							       : sizeof text - 1);
}

void log_answer(int who)
{
	if (answer_len > 0)
		log_named(answer_at, name_of(who), "<-", answer, answer_len);
	answer_len = 0;
	if (answer_lost)
		note(who, "did not read its answer: bytes lost");
	answer_lost = false;
}

// The bytes of the answer in hand not yet handed to its client.
char for_client[512];
size_t for_client_len;

// Hands the answer's bytes so far to who, if it is a client still there
// to read them; what its pty does not take is lost, never waited for.
void hand_over(int who)
{
	size_t n = for_client_len;
	for_client_len = 0;
	if (who < 0 || n == 0 || !state.clients[who].present)
		return;
	client_pty &c = run->clients[who];
	c.delivered = true;
	if (write(c.master, for_client, n) < static_cast<ssize_t>(n))
		answer_lost = true;
}

// A transaction that ends while its line is still being written takes the
// rest with it: the radio never sees more of it.
void abandon_write()
{
	if (!writing && !draining)
		return;
	if (writing)
		tcflush(run->port_fd, TCOFLUSH);
	writing = draining = false;
}

void news(int who, int what, size_t count)
{
	if (what >= SENT_ACK && what <= SENT_CUT) {
		abandon_write();
		hand_over(who);
		log_answer(who);
	}
	switch (what) {
	case DROP_BEGUN:
		note(who, "a line over %zu bytes: dropped up to its LF", LINE_LIMIT);
		break;
	case DROP_ENDED:
		note(who, "dropped a line of %zu bytes", count);
		break;
	case SENT_SILENCE:
		note(who, "not acknowledged: %d ms of silence", SILENCE_MS);
		break;
	case SENT_DEADLINE:
		note(who, "not acknowledged in %d s", DEADLINE_MS / 1000);
		break;
	case SENT_UNSENT:
		note(who, "the port did not take the line in %d s", DEADLINE_MS / 1000);
		break;
	case SENT_CUT:
		note(who, "cut short by a second signal");
		break;
	case RELEASE_LEFT:
		note(who, "%s closed while keyed by it: ptt off", name_of(state.keyed_by));
		break;
	case RELEASE_MAX_TX:
		note(who, "keyed for %lld s: ptt off",
		     static_cast<long long>(run->max_tx_ns / NS_PER_S));
		break;
	case RELEASE_STOP:
		note(who, "stopping while keyed: ptt off");
		break;
	case TAIL_DROPPED:
		note(who, "gone: dropped %zu bytes of an unfinished line", count);
		break;
	default:
		break;
	}
}

void keep_answer(unsigned char byte, int64_t now)
{
	if (answer_len == sizeof answer)
		log_answer(state.serving);
	answer[answer_len++] = static_cast<char>(byte);
	answer_at = now;
	if (for_client_len == sizeof for_client)
		hand_over(state.serving);
	for_client[for_client_len++] = static_cast<char>(byte);
}

// Reads what the radio sent: each byte is the transaction's in flight, or
// nobody's and only logged. Returns false when the port failed.
bool read_port(int64_t now)
{
	char buf[512];
	ssize_t n = read(run->port_fd, buf, sizeof buf);
	if (n < 0)
		return errno == EAGAIN || errno == EINTR;
	size_t stray = 0, stray_len = 0;
	for (size_t i = 0; i < static_cast<size_t>(n); i++) {
		unsigned char byte = static_cast<unsigned char>(buf[i]);
		if (state.serving == NOBODY) {
			if (stray_len == 0)
				stray = i;
			stray_len++;
			continue;
		}
		if (stray_len > 0)
			log_named(now, name_of(NOBODY), "<-", buf + stray, stray_len);
		stray_len = 0;
		keep_answer(byte, now);
		reply_byte(state, byte, now);
	}
	if (stray_len > 0)
		log_named(now, name_of(NOBODY), "<-", buf + stray, stray_len);
	hand_over(state.serving);
	return true;
}

void finish_write(int64_t now)
{
	writing = false;
	// After a second signal nothing waits for the answer, but the release
	// must have left the port before it is closed.
	if (state.hurried) {
		draining = true;
		return;
	}
	line_written(state, now);
}

// Writes what the port takes of the line in hand. Returns false when the
// port failed.
bool write_port(int64_t now)
{
	while (out_done < out_len) {
		ssize_t w = write(run->port_fd, out_line + out_done, out_len - out_done);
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
	const char *line = next_line(state, now, &len);
	if (line == nullptr)
		return true;
	log_named(now, name_of(state.serving), "->", line, len);
	out_line = line;
	out_len = len;
	out_done = 0;
	writing = true;
	return write_port(now);
}

void check_drained(int64_t now)
{
	int queued = 0;
	if (!draining)
		return;
	if (ioctl(run->port_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && now < state.deadline)
		return;
	draining = false;
	line_written(state, now);
}

// What to ask of a client's master in poll, or -1 not to poll it: a hung
// up master is always readable, so it is polled only while it has
// something to read and room for it.
short client_events(const client_pty &c, int i)
{
	bool room = client_room(state, i) > 0;
	switch (c.phase) {
	case CLIENT_OPEN:
		return room ? POLLIN : 0;
	case CLIENT_HUNG:
		return room ? POLLIN : -1;
	default:
		return -1;
	}
}

void read_client(client_pty &c, int i, short revents)
{
	if (revents & POLLIN) {
		char buf[GATHER_SIZE];
		size_t room = client_room(state, i);
		ssize_t n = read(c.master, buf, room < sizeof buf ? room : sizeof buf);
		if (n > 0) {
			take_client(state, i, buf, static_cast<size_t>(n));
			return;
		}
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		// EIO: no writer is left, and nothing it wrote is unread.
		if (c.phase == CLIENT_OPEN)
			client_left(state, i);
		c.phase = CLIENT_DRAINED;
		client_drained(state, i);
		reset_client(c);
		return;
	}
	if ((revents & POLLHUP) && c.phase == CLIENT_OPEN) {
		c.phase = CLIENT_HUNG;
		client_left(state, i);
	}
}

void came(client_pty &c, int i)
{
	if (c.own_opens > 0) {
		c.own_opens--;
		return;
	}
	// From a client that left, bytes may still be unread; a new one's
	// follow them, and its first line may then start with the old one's
	// unfinished tail. That takes a client that left a full buffer behind.
	c.phase = CLIENT_OPEN;
	client_came(state, i);
}

void read_notes()
{
	alignas(struct inotify_event) char buf[4096];
	ssize_t n = read(run->notify_fd, buf, sizeof buf);
	for (ssize_t at = 0; at < n;) {
		const struct inotify_event *e =
			reinterpret_cast<const struct inotify_event *>(buf + at);
		at += static_cast<ssize_t>(sizeof *e + e->len);
		for (int i = 0; i < run->count; i++) {
			client_pty &c = run->clients[i];
			// Opens lost to an overflow: each pty is looked at again.
			if ((e->mask & IN_Q_OVERFLOW) && c.phase == CLIENT_DRAINED) {
				c.own_opens = 0;
				came(c, i);
			} else if (e->wd == c.watch && (e->mask & IN_OPEN))
				came(c, i);
		}
	}
}

int64_t poll_wait(int64_t now)
{
	if (draining)
		return 2 * NS_PER_MS;
	int64_t due = next_due(state);
	return due == INT64_MAX ? -1 : due - now;
}

void take_stops(int64_t now)
{
	for (int sig; (sig = take_stop(run->stop_fd)) != 0;) {
		note(SELF, "stopped by signal %s", signal_name(sig));
		stop_share(state, now);
	}
}

} // namespace

int serve_share(const share_run &r)
{
	run = &r;
	bool release[CLIENTS_MAX] = {};
	for (int i = 0; i < r.count && i < CLIENTS_MAX; i++)
		release[i] = r.clients[i].release;
	start_share(state, r.count, release, r.max_tx_ns, news);
	int flags = fcntl(r.port_fd, F_GETFL);
	if (flags != -1)
		fcntl(r.port_fd, F_SETFL, flags | O_NONBLOCK);

	struct pollfd fds[3 + CLIENTS_MAX];
	const char *failed = nullptr;
	int why = 0;
	for (;;) {
		int64_t now = now_ns();
		route_tick(state, now);
		check_drained(now);
		if (share_finished(state))
			break;
		if (!start_next(now)) {
			failed = "write";
			why = errno;
			break;
		}
		fds[0] = {r.stop_fd, POLLIN, 0};
		fds[1] = {r.notify_fd, POLLIN, 0};
		fds[2] = {r.port_fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
		for (int i = 0; i < r.count; i++) {
			short events = client_events(r.clients[i], i);
			fds[3 + i].fd = events < 0 ? -1 : r.clients[i].master;
			fds[3 + i].events = events < 0 ? 0 : events;
			fds[3 + i].revents = 0;
		}
		int64_t wait = poll_wait(now);
		struct timespec ts = span(wait);
		int ready = ppoll(fds, static_cast<nfds_t>(3 + r.count), wait < 0 ? nullptr : &ts,
				  nullptr);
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
			read_notes();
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
			if (fds[3 + i].revents)
				read_client(r.clients[i], i, fds[3 + i].revents);
	}
	if (failed != nullptr) {
		say("zeduvar-share: %s: %s failed: %s\n", r.port_path, failed, strerror(why));
		return 1;
	}
	return state.keyed ? 1 : 0;
}
