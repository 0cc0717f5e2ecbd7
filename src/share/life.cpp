// SPDX-License-Identifier: MIT
// Clients' lives.
#include "share/life.h"

#include "share/answer.h"
#include "share/cuse.h"
#include "share/listen.h"
#include "share/ptys.h"
#include "share/serve.h"

#include <cstdio>

// Turns what a client's I/O saw into a phase and a call on the route, and sends answers out by
// kind. Opening and hang-up set the phase before the route is told; draining leaves it alone, and
// putting back changes it without telling the route.
bool held(const client_slot &c)
{
	return c.phase == CLIENT_NEW || c.phase == CLIENT_OPEN;
}

void life_open(const share_run &run, share_state &route, int i)
{
	run.clients[i].phase = CLIENT_OPEN;
	client_came(route, i);
	// Set anew at each open: a connection slot is reused, and accept_on gives it its listener's
	// release each time.
	set_release(route, i, run.clients[i].release);
}

void life_bytes(share_state &route, int i, const char *bytes, size_t n)
{
	take_client(route, i, bytes, n);
}

void life_hangup(const share_run &run, share_state &route, int i)
{
	run.clients[i].phase = CLIENT_GONE;
	client_left(route, i);
}

void life_drained(share_state &route, int i, bool more)
{
	client_drained(route, i, more);
}

void life_put_back(const share_run &run, int i, const char *why)
{
	client_slot &c = run.clients[i];
	c.phase = CLIENT_PUT_BACK;
	if (why == nullptr)
		return;
	char text[256];
	snprintf(text, sizeof text, "%s: now %s", why, c.pty.pts);
	note(run, i, text);
}

bool deliver(client_slot &c, const char *bytes, size_t n)
{
	switch (c.kind) {
	case KIND_PTY:
		return pty_deliver(c.pty, bytes, n);
	case KIND_NET:
		return net_deliver(c, bytes, n);
	case KIND_TTY:
		return tty_give(c.tty, bytes, n);
	}
	return false;
}
