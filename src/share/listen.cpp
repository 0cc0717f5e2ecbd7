// SPDX-License-Identifier: MIT
// The connections of --listen.
#include "share/listen.h"

#include "common/clock.h"
#include "common/wirelog.h"
#include "share/answer.h"
#include "share/serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Keepalive probes start after KEEP_IDLE_S of silence and go every
// KEEP_INTERVAL_S; TCP_USER_TIMEOUT drops the connection once
// LINK_DEAD_MS pass without the other end acknowledging anything, a probe
// or an answer.
constexpr int KEEP_IDLE_S = 2;
constexpr int KEEP_INTERVAL_S = 1;
constexpr int KEEP_COUNT = LINK_DEAD_MS / 1000;
// Reads of one connection in one turn of the serving loop: a client that
// floods gives way to the others.
constexpr int READS_A_TURN = 4;

int listen_at(const struct addrinfo *a)
{
	int fd =
		socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
	if (fd < 0)
		return -1;
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	// "::" takes the IPv6 addresses alone, as 0.0.0.0 takes IPv4's.
	if (a->ai_family == AF_INET6)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
	if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 8) != 0) {
		int why = errno;
		close(fd);
		errno = why;
		return -1;
	}
	return fd;
}

void set_option(int fd, int level, int name, int value)
{
	setsockopt(fd, level, name, &value, sizeof value);
}

// A connection answers each line as soon as it can, and is found dead
// within LINK_DEAD_MS of its other end's silence.
void set_up(int fd)
{
	set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
	set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
	set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEP_IDLE_S);
	set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEP_INTERVAL_S);
	set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEP_COUNT);
	set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, LINK_DEAD_MS);
}

// How a connection went, from the error that ended it (0: a close).
void say_cause(client_slot &c, int error)
{
	if (error == 0)
		snprintf(c.cause, sizeof c.cause, "closed by its other end");
	else if (error == ECONNRESET)
		snprintf(c.cause, sizeof c.cause, "reset by its other end");
	else if (error == ETIMEDOUT)
		snprintf(c.cause, sizeof c.cause, "its link silent for %d s, taken for dead",
			 LINK_DEAD_MS / 1000);
	else
		snprintf(c.cause, sizeof c.cause, "lost (%s)", strerror(error));
}

// Connection client i's other end has gone, for error (0: closed).
void hung_up(const share_run &run, share_state &route, int i, int error)
{
	client_slot &c = run.clients[i];
	say_cause(c, error);
	char text[128];
	snprintf(text, sizeof text, "gone: %s", c.cause);
	note(run, i, text);
	life_hangup(run, route, i);
}

// Connection client i has ended, for error (0: closed): its holder is gone
// if it was not already, and what it left unread is dropped.
void ended(const share_run &run, share_state &route, int i, int error)
{
	client_slot &c = run.clients[i];
	int unread = 0;
	if (c.phase == CLIENT_OPEN)
		hung_up(run, route, i, error);
	if (ioctl(c.fd, FIONREAD, &unread) == 0 && unread > 0)
		note(run, i, "gone: dropped the bytes it left unread");
	life_drained(route, i);
	close(c.fd);
	c.fd = -1;
}

int socket_error(int fd)
{
	int error = 0;
	socklen_t len = sizeof error;
	getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
	return error;
}

} // namespace

int open_listener(const listen_spec &spec, listener *l, char *where, size_t size, const char **why)
{
	struct addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	// Without a HOST, the loopback addresses: nothing outside the machine.
	hints.ai_flags = spec.host != nullptr ? AI_PASSIVE : 0;
	struct addrinfo *found = nullptr;
	snprintf(where, size, "%s", spec.host != nullptr ? spec.host : "localhost");
	l->fd_count = 0;
	l->rfc2217 = spec.rfc2217;
	l->release = spec.release;
	int error = getaddrinfo(spec.host, spec.port, &hints, &found);
	if (error != 0) {
		*why = error == EAI_SYSTEM ? strerror(errno) : gai_strerror(error);
		return -1;
	}
	for (const struct addrinfo *a = found; a != nullptr && l->fd_count < LISTEN_FDS_MAX;
	     a = a->ai_next) {
		int fd = listen_at(a);
		if (fd < 0) {
			*why = strerror(errno);
			char host[NI_MAXHOST];
			if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0,
					NI_NUMERICHOST) == 0)
				snprintf(where, size, "%s", host);
			close_listener(*l);
			freeaddrinfo(found);
			return -1;
		}
		l->fds[l->fd_count++] = fd;
	}
	freeaddrinfo(found);
	return 0;
}

void close_listener(listener &l)
{
	for (int i = 0; i < l.fd_count; i++)
		close(l.fds[i]);
	l.fd_count = 0;
}

void address_of(int fd, bool peer, char *text, size_t size)
{
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char host[NI_MAXHOST], port[NI_MAXSERV];
	struct sockaddr *at = reinterpret_cast<struct sockaddr *>(&sa);
	if ((peer ? getpeername(fd, at, &len) : getsockname(fd, at, &len)) != 0 ||
	    getnameinfo(at, len, host, sizeof host, port, sizeof port,
			NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
		snprintf(text, size, "?");
		return;
	}
	snprintf(text, size, sa.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
}

void accept_on(const share_run &run, share_state &route, int l, int fd)
{
	int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (conn < 0)
		return;
	int free = -1;
	for (int i = 0; i < run.count && free < 0; i++)
		if (run.clients[i].kind == KIND_NET && run.clients[i].fd < 0 &&
		    client_idle(route, i))
			free = i;
	if (free < 0) {
		char address[64], text[64];
		address_of(conn, true, address, sizeof address);
		snprintf(text, sizeof text, "refused: %d connections already", CONNECTIONS_MAX);
		log_named(now_ns(), address, "--", text, strlen(text));
		close(conn);
		return;
	}
	client_slot &c = run.clients[free];
	set_up(conn);
	c.fd = conn;
	c.listener = l;
	c.release = run.listeners[l].release;
	c.cause[0] = '\0';
	address_of(conn, true, c.address, sizeof c.address);
	c.name = c.address;
	life_open(run, route, free);
	note(run, free, "connected");
}

void net_polls(const share_run &run, const share_state &route, int i, struct pollfd *one)
{
	const client_slot &c = run.clients[i];
	*one = {-1, 0, 0};
	if (c.fd < 0)
		return;
	// Without room for its bytes a close is still seen, once: after it,
	// only an error or the room to read on.
	int events = client_room(route, i) > 0 ? POLLIN : c.phase == CLIENT_OPEN ? POLLRDHUP : 0;
	*one = {c.fd, static_cast<short>(events), 0};
}

void read_net(const share_run &run, share_state &route, int i, const struct pollfd *one)
{
	client_slot &c = run.clients[i];
	if (c.fd < 0 || one->revents == 0)
		return;
	char buf[GATHER_SIZE];
	for (int reads = 0; reads < READS_A_TURN; reads++) {
		size_t room = client_room(route, i);
		if (room == 0)
			break;
		ssize_t n = recv(c.fd, buf, room < sizeof buf ? room : sizeof buf, 0);
		if (n > 0) {
			life_bytes(route, i, buf, static_cast<size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			break;
		ended(run, route, i, n == 0 ? 0 : errno);
		return;
	}
	// A reset or a dead link: nothing more will come.
	if (one->revents & (POLLERR | POLLHUP)) {
		ended(run, route, i, socket_error(c.fd));
		return;
	}
	// Closed with its bytes not all read: gone, and read on to its end.
	if ((one->revents & POLLRDHUP) && c.phase == CLIENT_OPEN && client_room(route, i) == 0)
		hung_up(run, route, i, 0);
}

bool net_deliver(client_slot &c, const char *bytes, size_t n)
{
	if (c.fd < 0)
		return false;
	return send(c.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

void close_net(client_slot &c)
{
	if (c.fd >= 0)
		close(c.fd);
	c.fd = -1;
}
