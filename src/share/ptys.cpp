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

// c's program has closed its pty. What it left unread is read now, before
// another program can open the pty and add to it.
void gone(client_pty &c, int i)
{
	client_left(the_route, i);
	read_end end = read_from(c.master, i);
	if (end == READ_FULL && !readable(c.master))
		end = READ_ENDED;
	if (end == READ_ENDED) {
		put_back(c, i);
		return;
	}
	if (end == READ_WAIT) {
		// Open again already: the next program's, as it found it.
		client_drained(the_route, i);
		client_came(the_route, i);
		return;
	}
	// More than its lines have room for: the next program gets a new pty,
	// and the old one is read on as the gone program's.
	if (renew(c, i, "gone with bytes unread", &c.left))
		return;
	tcflush(c.master, TCIFLUSH);
	note(i, "gone: dropped the bytes it left unread");
	put_back(c, i);
}

// Reads on what a gone program left in the pty it left.
void read_left(client_pty &c, int i)
{
	if (read_from(c.left, i) != READ_ENDED)
		return;
	close(c.left);
	c.left = -1;
	client_drained(the_route, i);
}

} // namespace

short client_events(int i, int *fd)
{
	const client_pty &c = the_run->clients[i];
	bool room = client_room(the_route, i) > 0;
	if (c.left >= 0) {
		*fd = c.left;
		return room ? POLLIN : -1;
	}
	*fd = c.master;
	if (c.phase != CLIENT_OPEN)
		return -1;
	// Polled for nothing, its hang-up is still seen.
	return room ? POLLIN : 0;
}

void read_client(int i, short revents)
{
	client_pty &c = the_run->clients[i];
	if (c.left >= 0) {
		read_left(c, i);
		return;
	}
	if (c.phase != CLIENT_OPEN)
		return;
	read_end end = (revents & POLLIN) ? read_from(c.master, i) : READ_FULL;
	if (end == READ_ENDED || (revents & (POLLHUP | POLLERR)))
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
