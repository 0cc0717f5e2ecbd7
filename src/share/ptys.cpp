// SPDX-License-Identifier: MIT
// The clients' ptys in the serving loop: a program opens its pty, writes,
// and closes it; what it left unread is read at once, as the gone
// program's, and the pty is put back for the next program before that one
// can find it spoiled.
#include "share/ptys.h"

#include "share/answer.h"
#include "share/client.h"
#include "share/serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How a read of a client's pty ended.
enum read_end {
	READ_FULL,  // its lines have no room for more: there may be more
	READ_WAIT,  // nothing more for now
	READ_ENDED, // nobody holds the pty, and nothing it holds is unread
};

// Reads what fd holds into client i's lines, as far as they have room.
read_end read_from(share_state &route, int fd, int i)
{
	char buf[GATHER_SIZE];
	for (;;) {
		size_t room = client_room(route, i);
		if (room == 0)
			return READ_FULL;
		ssize_t n = read(fd, buf, room < sizeof buf ? room : sizeof buf);
		if (n > 0)
			life_bytes(route, i, buf, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			return n < 0 && errno == EAGAIN ? READ_WAIT : READ_ENDED;
	}
}

bool readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Whether a program holds pty c open or has left bytes in it: one that
// came as the pty was put back.
bool taken(const client_pty &c)
{
	struct pollfd p = {c.master, POLLIN, 0};
	return poll(&p, 1, 0) >= 0 && (p.revents & (POLLIN | POLLHUP)) != POLLHUP;
}

// An open of client i's pty: a new program's, or zeduvar-share's own as
// it put the pty back. The watch merges an open with the next while
// neither is read, so one of its own may stand for a program's too: the
// pty tells.
void came(const share_run &run, share_state &route, int i)
{
	client_pty &c = run.clients[i].pty;
	bool own = c.own_opens > 0;
	if (own)
		c.own_opens--;
	struct pollfd p = {c.master, POLLIN, 0};
	if (poll(&p, 1, 0) < 0)
		return;
	// The master hangs up while no descriptor of the pty is open; a program
	// that opened and closed it again may have left bytes to read.
	bool open = (p.revents & POLLHUP) == 0;
	bool wrote = (p.revents & POLLIN) != 0 && run.clients[i].phase == CLIENT_PUT_BACK;
	if (own && !open && !wrote)
		return;
	life_open(run, route, i);
}

// Moves client i's link to a new pty, and says why. The old master goes
// to *old when old is not nullptr, else it is closed.
bool renew(const share_run &run, int i, const char *why, int *old = nullptr)
{
	if (renew_client(run.clients[i].pty, *run.rights, run.notify_fd, old) != 0)
		return false;
	life_put_back(run, i, why);
	return true;
}

// The program that left is read to its end: the pty is put back for the
// next one, or replaced where it cannot be.
void put_back(const share_run &run, share_state &route, int i)
{
	life_put_back(run, i);
	// Put back before the log says it is read to its end. While what gone
	// programs left is read first, that is not its end.
	int reset = reset_client(run.clients[i].pty), error = errno;
	if (run.clients[i].pty.lefts == 0)
		life_drained(route, i);
	if (reset == 0)
		return;
	// The next program may have come at once and be what the reset failed
	// on: its pty is its own now, served as it is and put back when it
	// goes. Replaced now, the program and what it wrote would be lost.
	if (taken(run.clients[i].pty))
		return;
	char why[160];
	if (error == EBUSY)
		snprintf(why, sizeof why, "left exclusive by its program");
	else
		snprintf(why, sizeof why,
			 "left by its program in a state it cannot be put back from (%s)",
			 strerror(error));
	renew(run, i, why);
}

// Keeps client i's pty, whose program has gone with bytes unread in it,
// to be read to its end after those before it, and moves the link to a
// new pty for the next program. Where it cannot, the bytes are dropped.
void leave_behind(const share_run &run, share_state &route, int i)
{
	client_pty &c = run.clients[i].pty;
	if (c.lefts < LEFT_MAX && renew(run, i, "gone with bytes unread", &c.left[c.lefts])) {
		c.lefts++;
		return;
	}
	tcflush(c.master, TCIFLUSH);
	note(run, i, "gone: dropped the bytes it left unread");
	put_back(run, route, i);
}

// Client i's program has closed its pty. What it left unread is read now,
// before another program can open the pty and add to it; when what was
// left before it is still being read, its pty waits behind that.
void gone(const share_run &run, share_state &route, int i)
{
	const client_pty &c = run.clients[i].pty;
	life_hangup(run, route, i);
	if (c.lefts > 0) {
		if (readable(c.master))
			leave_behind(run, route, i);
		else
			put_back(run, route, i);
		return;
	}
	read_end end = read_from(route, c.master, i);
	if (end == READ_FULL && !readable(c.master))
		end = READ_ENDED;
	if (end == READ_ENDED) {
		put_back(run, route, i);
	} else if (end == READ_WAIT) {
		// Open again already: the next program's, as it found it.
		life_drained(route, i);
		life_open(run, route, i);
	} else {
		leave_behind(run, route, i);
	}
}

// Reads on what the oldest gone program left in the pty it left.
void read_left(const share_run &run, share_state &route, int i)
{
	client_pty &c = run.clients[i].pty;
	if (read_from(route, c.left[0], i) != READ_ENDED)
		return;
	close(c.left[0]);
	c.lefts--;
	memmove(c.left, c.left + 1, static_cast<size_t>(c.lefts) * sizeof c.left[0]);
	// The pty at link holds another gone program's bytes only if its
	// program has left since, and then it is one of those waiting.
	life_drained(route, i, c.lefts > 0);
}

} // namespace

void pty_polls(const share_run &run, const share_state &route, int i, struct pollfd *two)
{
	const client_slot &s = run.clients[i];
	const client_pty &c = s.pty;
	bool room = client_room(route, i) > 0;
	two[0] = {-1, 0, 0};
	two[1] = {-1, 0, 0};
	if (c.lefts > 0) {
		if (room)
			two[0] = {c.left[0], POLLIN, 0};
		// Not read yet, but its program's close is seen all the same.
		if (held(s))
			two[1] = {c.master, 0, 0};
	} else if (held(s)) {
		// Polled for nothing, its hang-up is still seen.
		two[0] = {c.master, static_cast<short>(room ? POLLIN : 0), 0};
	}
}

void read_pty(const share_run &run, share_state &route, int i, const struct pollfd *two)
{
	const client_slot &s = run.clients[i];
	if (s.pty.lefts > 0) {
		if (two[0].revents)
			read_left(run, route, i);
		if ((two[1].revents & (POLLHUP | POLLERR)) && held(s))
			gone(run, route, i);
		return;
	}
	if (!held(s) || two[0].revents == 0)
		return;
	read_end end = (two[0].revents & POLLIN) ? read_from(route, s.pty.master, i) : READ_FULL;
	if (end == READ_ENDED || (two[0].revents & (POLLHUP | POLLERR)))
		gone(run, route, i);
}

void read_opens(const share_run &run, share_state &route)
{
	alignas(struct inotify_event) char buf[4096];
	ssize_t n = read(run.notify_fd, buf, sizeof buf);
	for (ssize_t at = 0; at < n;) {
		const struct inotify_event *e =
			reinterpret_cast<const struct inotify_event *>(buf + at);
		at += static_cast<ssize_t>(sizeof *e + e->len);
		for (int i = 0; i < run.count; i++) {
			client_slot &s = run.clients[i];
			if (s.kind != KIND_PTY)
				continue;
			// Opens lost to an overflow: each pty is looked at again.
			if ((e->mask & IN_Q_OVERFLOW) && s.phase == CLIENT_PUT_BACK) {
				s.pty.own_opens = 0;
				came(run, route, i);
			} else if (e->wd == s.pty.watch && (e->mask & IN_OPEN)) {
				came(run, route, i);
			}
		}
	}
}

bool pty_deliver(client_pty &c, const char *bytes, size_t n)
{
	c.delivered = true;
	stop_echo(c);
	return write(c.master, bytes, n) == static_cast<ssize_t>(n);
}
