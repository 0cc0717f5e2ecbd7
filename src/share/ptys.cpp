// SPDX-License-Identifier: MIT
// The clients' side of the serving loop, and the one place that follows
// each client's life: a program opens its pty, writes, and closes it;
// what it left unread is read at once, as the gone program's, and the pty
// is put back for the next program before that one can find it spoiled.
#include "share/ptys.h"

#include "share/answer.h"
#include "share/client.h"
#include "share/serving.h"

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
read_end read_from(int fd, int i)
{
	char buf[GATHER_SIZE];
	for (;;) {
		size_t room = client_room(the_route, i);
		if (room == 0)
			return READ_FULL;
		ssize_t n = read(fd, buf, room < sizeof buf ? room : sizeof buf);
		if (n > 0)
			take_client(the_route, i, buf, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			return n < 0 && errno == EAGAIN ? READ_WAIT : READ_ENDED;
	}
}

bool readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// An open of c's pty: a new client's, or zeduvar-share's own as it put
// the pty back. The watch merges an open with the next while neither is
// read, so one of its own may stand for a client's too: the pty tells.
void came(client_pty &c, int i)
{
	bool own = c.own_opens > 0;
	if (own)
		c.own_opens--;
	struct pollfd p = {c.master, POLLIN, 0};
	if (poll(&p, 1, 0) < 0)
		return;
	// The master hangs up while no descriptor of the pty is open; a client
	// that opened and closed it again may have left bytes to read.
	bool held = (p.revents & POLLHUP) == 0;
	bool wrote = (p.revents & POLLIN) != 0 && c.phase == CLIENT_DRAINED;
	if (own && !held && !wrote)
		return;
	c.phase = CLIENT_OPEN;
	client_came(the_route, i);
}

// Moves c's link to a new pty, and says why. The old master goes to *old
// when old is not nullptr, else it is closed.
bool renew(client_pty &c, int i, const char *why, int *old = nullptr)
{
	if (renew_client(c, *the_run->rights, the_run->notify_fd, old) != 0)
		return false;
	c.phase = CLIENT_DRAINED;
	char text[256];
	snprintf(text, sizeof text, "%s: now %s", why, c.pts);
	note(i, text);
	return true;
}

// The program that left is read to its end: the pty is put back for the
// next one, or replaced where it cannot be.
void put_back(client_pty &c, int i)
{
	c.phase = CLIENT_DRAINED;
	// Put back before the log says it is read to its end.
	int reset = reset_client(c), error = errno;
	client_drained(the_route, i);
	if (reset == 0)
		return;
	char why[160];
	if (error == EBUSY)
		snprintf(why, sizeof why, "left exclusive by its program");
	else
		snprintf(why, sizeof why,
			 "left by its program in a state it cannot be put back from (%s)",
			 strerror(error));
	renew(c, i, why);
}

// Keeps c's pty, whose program has gone with bytes unread in it, to be
// read to its end after those before it, and moves the link to a new pty
// for the next program. Where it cannot, the bytes are dropped.
void leave_behind(client_pty &c, int i)
{
	if (c.lefts < LEFT_MAX && renew(c, i, "gone with bytes unread", &c.left[c.lefts])) {
		c.lefts++;
		return;
	}
	tcflush(c.master, TCIFLUSH);
	note(i, "gone: dropped the bytes it left unread");
	if (c.lefts == 0) {
		put_back(c, i);
		return;
	}
	c.phase = CLIENT_DRAINED;
	reset_client(c);
}

// c's program has closed its pty. What it left unread is read now, before
// another program can open the pty and add to it; when what was left
// before it is still being read, its pty waits behind that.
void gone(client_pty &c, int i)
{
	client_left(the_route, i);
	if (c.lefts > 0) {
		if (readable(c.master)) {
			leave_behind(c, i);
		} else {
			c.phase = CLIENT_DRAINED;
			reset_client(c);
		}
		return;
	}
	read_end end = read_from(c.master, i);
	if (end == READ_FULL && !readable(c.master))
		end = READ_ENDED;
	if (end == READ_ENDED) {
		put_back(c, i);
	} else if (end == READ_WAIT) {
		// Open again already: the next program's, as it found it.
		client_drained(the_route, i);
		client_came(the_route, i);
	} else {
		leave_behind(c, i);
	}
}

// Reads on what the oldest gone program left in the pty it left.
void read_left(client_pty &c, int i)
{
	if (read_from(c.left[0], i) != READ_ENDED)
		return;
	close(c.left[0]);
	c.lefts--;
	memmove(c.left, c.left + 1, static_cast<size_t>(c.lefts) * sizeof c.left[0]);
	// The pty at link holds another gone program's bytes only if its
	// program has left since, and then it is one of those waiting.
	client_drained(the_route, i, c.lefts > 0);
}

} // namespace

void client_polls(int i, struct pollfd *two)
{
	const client_pty &c = the_run->clients[i];
	bool room = client_room(the_route, i) > 0;
	bool open = c.phase == CLIENT_OPEN;
	two[0] = {-1, 0, 0};
	two[1] = {-1, 0, 0};
	if (c.lefts > 0) {
		if (room)
			two[0] = {c.left[0], POLLIN, 0};
		// Not read yet, but its program's close is seen all the same.
		if (open)
			two[1] = {c.master, 0, 0};
	} else if (open) {
		// Polled for nothing, its hang-up is still seen.
		two[0] = {c.master, static_cast<short>(room ? POLLIN : 0), 0};
	}
}

void read_client(int i, const struct pollfd *two)
{
	client_pty &c = the_run->clients[i];
	if (c.lefts > 0) {
		if (two[0].revents)
			read_left(c, i);
		if ((two[1].revents & (POLLHUP | POLLERR)) && c.phase == CLIENT_OPEN)
			gone(c, i);
		return;
	}
	if (c.phase != CLIENT_OPEN || two[0].revents == 0)
		return;
	read_end end = (two[0].revents & POLLIN) ? read_from(c.master, i) : READ_FULL;
	if (end == READ_ENDED || (two[0].revents & (POLLHUP | POLLERR)))
		gone(c, i);
}

void read_opens()
{
	alignas(struct inotify_event) char buf[4096];
	ssize_t n = read(the_run->notify_fd, buf, sizeof buf);
	for (ssize_t at = 0; at < n;) {
		const struct inotify_event *e =
			reinterpret_cast<const struct inotify_event *>(buf + at);
		at += static_cast<ssize_t>(sizeof *e + e->len);
		for (int i = 0; i < the_run->count; i++) {
			client_pty &c = the_run->clients[i];
			// Opens lost to an overflow: each pty is looked at again.
			if ((e->mask & IN_Q_OVERFLOW) && c.phase == CLIENT_DRAINED) {
				c.own_opens = 0;
				came(c, i);
			} else if (e->wd == c.watch && (e->mask & IN_OPEN)) {
				came(c, i);
			}
		}
	}
}
