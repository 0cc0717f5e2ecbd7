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

// Receives what an rfc2217 connection sent: its telnet commands answered
// at once, as far as it takes the answers, and its data for its lines.
void receive_telnet(share_state &route, int i, client_slot &c, const char *bytes, size_t n)
{
	const unsigned char *in = reinterpret_cast<const unsigned char *>(bytes);
	unsigned char data[GATHER_SIZE], answer[4 * TELNET_ANSWER_MAX];
	while (n > 0) {
		size_t data_len = 0, answer_len = 0;
		size_t took = telnet_read(&c.talk, in, n, data, &data_len, answer, sizeof answer,
					  &answer_len);
		if (answer_len > 0)
			send(c.fd, answer, answer_len, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (data_len > 0)
			life_bytes(route, i, reinterpret_cast<char *>(data), data_len);
		in += took;
		n -= took;
	}
}

// Whether a names an address that comes earlier in the list from first: a
// hosts file may give one address of a name twice.
bool said_before(const struct addrinfo *first, const struct addrinfo *a)
{
	for (const struct addrinfo *e = first; e != a; e = e->ai_next)
		if (e->ai_addrlen == a->ai_addrlen &&
		    memcmp(e->ai_addr, a->ai_addr, a->ai_addrlen) == 0)
			return true;
	return false;
}

int socket_error(int fd)
{
	int error = 0;
	socklen_t len = sizeof error;
	getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
	return error;
}

} // namespace

int open_listener(const listen_item &item, listener *l, char *where, size_t size, const char **why)
{
	struct addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	// Without a HOST, the loopback addresses: nothing outside the machine.
	hints.ai_flags = item.host != nullptr ? AI_PASSIVE : 0;
	struct addrinfo *found = nullptr;
	snprintf(where, size, "%s", item.host != nullptr ? item.host : "localhost");
	l->fd_count = 0;
	l->rfc2217 = item.rfc2217;
	l->release = item.release;
	int error = getaddrinfo(item.host, item.port, &hints, &found);
	if (error != 0) {
		*why = error == EAI_SYSTEM ? strerror(errno) : gai_strerror(error);
		return -1;
	}
	for (const struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
		if (said_before(found, a))
			continue;
		if (l->fd_count == LISTEN_FDS_MAX) {
			static char more[32];
			snprintf(more, sizeof more, "more than %d addresses", LISTEN_FDS_MAX);
			*why = more;
			close_listener(*l);
			freeaddrinfo(found);
			return -1;
		}
		int fd = listen_at(a);
		// A machine without IPv6 (or IPv4) has no such loopback address.
		if (fd < 0 && item.host == nullptr &&
		    (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) &&
		    (a->ai_next != nullptr || l->fd_count > 0))
			continue;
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
	if (conn < 0 &&
	    (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
		char text[128];
		snprintf(text, sizeof text, "cannot take a connection now: %s", strerror(errno));
		note(run, NOBODY, text);
		run.listeners[l].resting_until = now_ns() + LISTEN_REST_MS * NS_PER_MS;
	}
	if (conn < 0)
		return;
	// Not the place of a connection whose keying stands while another is
	// free: a release client there would let go of what it never keyed.
	int free = -1;
	for (int i = 0; i < run.count; i++)
		if (run.clients[i].kind == KIND_NET && run.clients[i].fd < 0 &&
		    client_idle(route, i) && (free < 0 || free == route.keyed_by))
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
	c.release = run.listeners[l].release;
	c.cause[0] = '\0';
	c.telnet = run.listeners[l].rfc2217;
	if (c.telnet) {
		unsigned char offers[TELNET_SERVER_OPEN_LEN];
		send(conn, offers, telnet_start(&c.talk, TELNET_SERVER, "zeduvar-share", offers),
		     MSG_DONTWAIT | MSG_NOSIGNAL);
	}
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
	// While there is no room for its bytes, the connection is polled for
	// its close alone, so that a client that has gone is seen gone even
	// with its line not read; once seen, only an error (always reported)
	// or room to read wakes the loop for it, which would otherwise spin on
	// a close it already knows.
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
			if (c.telnet)
				receive_telnet(route, i, c, buf, static_cast<size_t>(n));
			else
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
	if (!c.telnet)
		return send(c.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n);
	// Its 0xFF doubled: an answer is 512 bytes at most, as answer.cpp
	// hands them over.
	unsigned char out[2 * 512];
	bool whole = true;
	for (size_t at = 0; at < n; at += 512) {
		size_t piece = n - at < 512 ? n - at : 512;
		size_t len = telnet_escape(
			c.talk, reinterpret_cast<const unsigned char *>(bytes) + at, piece, out);
		whole = send(c.fd, out, len, MSG_DONTWAIT | MSG_NOSIGNAL) ==
				static_cast<ssize_t>(len) &&
			whole;
	}
	return whole;
}

void close_net(client_slot &c)
{
	if (c.fd >= 0)
		close(c.fd);
	c.fd = -1;
}
