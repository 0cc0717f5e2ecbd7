// SPDX-License-Identifier: MIT
// The clients' side of the serving loop.
#include "share/ptys.h"

#include "share/answer.h"
#include "share/client.h"
#include "share/serving.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
	// Bytes from a client that left may still be unread; a new client's
	// follow them, and its first line would then begin with the old one's
	// unfinished tail. That takes one that left a full buffer behind.
	c.phase = CLIENT_OPEN;
	client_came(the_route, i);
}

// A pty its client left exclusive is replaced by a new one, at the same
// link.
void renew(client_pty &c, int i)
{
	struct stat port;
	if (fstat(the_run->port_fd, &port) != 0 || renew_client(c, port, the_run->notify_fd) != 0)
		return;
	char text[128];
	snprintf(text, sizeof text, "left exclusive by its program: now %s", c.pts);
	note(i, text);
}

} // namespace

short client_events(int i)
{
	bool room = client_room(the_route, i) > 0;
	switch (the_run->clients[i].phase) {
	case CLIENT_OPEN:
		return room ? POLLIN : 0;
	case CLIENT_HUNG:
		return room ? POLLIN : -1;
	default:
		return -1;
	}
}

void read_client(int i, short revents)
{
	client_pty &c = the_run->clients[i];
	size_t room = client_room(the_route, i);
	if (room == 0) {
		// Gone, with its last bytes left to read once there is room.
		if ((revents & POLLHUP) && c.phase == CLIENT_OPEN) {
			c.phase = CLIENT_HUNG;
			client_left(the_route, i);
		}
		return;
	}
	char buf[GATHER_SIZE];
	ssize_t n = read(c.master, buf, room < sizeof buf ? room : sizeof buf);
	if (n > 0) {
		take_client(the_route, i, buf, static_cast<size_t>(n));
		return;
	}
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	// EIO: nobody holds the pty, and nothing they wrote is unread.
	if (c.phase == CLIENT_OPEN)
		client_left(the_route, i);
	c.phase = CLIENT_DRAINED;
	client_drained(the_route, i);
	if (reset_client(c) != 0)
		renew(c, i);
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
