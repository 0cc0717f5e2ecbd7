// SPDX-License-Identifier: MIT
#include "sim/tcp.h"

#include "common/out.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Splits at the last colon, so the colons of an IPv6 address stay in the host. The host is copied,
// but *port points into host_port and lives only as long as it does.
bool split(const char *host_port, char *host, size_t cap, const char **port)
{
	const char *colon = strrchr(host_port, ':');
	if (colon == nullptr || colon[1] == '\0')
		return false;
	const char *begin = host_port, *end = colon;
	// The brackets only set the address apart from the port, and getaddrinfo takes it bare:
	// "[::1]:4000" gives host "::1" and port "4000".
	if (*begin == '[' && end > begin && end[-1] == ']') {
		begin++;
		end--;
	}
	size_t n = static_cast<size_t>(end - begin);
	// An empty host, as in ":4000", is refused; n must stay below cap to leave room for the NUL.
	if (n == 0 || n >= cap)
		return false;
	memcpy(host, begin, n);
	host[n] = '\0';
	*port = colon + 1;
	return true;
}

void describe(const struct sockaddr *sa, char *out, size_t cap)
{
	char addr[INET6_ADDRSTRLEN] = "?";
	unsigned port = 0;
	if (sa->sa_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
		inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
		port = ntohs(in6->sin6_port);
		snprintf(out, cap, "[%s]:%u", addr, port);
	} else {
		const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
		inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
		port = ntohs(in->sin_port);
		snprintf(out, cap, "%s:%u", addr, port);
	}
}

} // namespace

int listen_tcp(const char *host_port, char *bound, size_t cap)
{
	char host[256];
	const char *port;
	if (!split(host_port, host, sizeof host, &port)) {
		say("zeduvar-sim: --tcp wants HOST:PORT, not %s\n", host_port);
		return -1;
	}
	// The zeroed family admits both IPv4 and IPv6, and AI_NUMERICSERV refuses service names as the
	// port. Only the first address found is tried.
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
	struct addrinfo *found;
	int err = getaddrinfo(host, port, &hints, &found);
	if (err != 0) {
		say("zeduvar-sim: cannot listen on %s: %s\n", host_port, gai_strerror(err));
		return -1;
	}
	int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int on = 1;
	// Must precede bind: it lets a restarted simulator take the port again while old connections
	// linger in TIME_WAIT.
	if (fd >= 0)
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
		// Reported before the cleanup, whose calls could change errno.
		say("zeduvar-sim: cannot listen on %s: %s\n", host_port, strerror(errno));
		freeaddrinfo(found);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	freeaddrinfo(found);
	struct sockaddr_storage ss;
	socklen_t len = sizeof ss;
	// Asks the socket rather than repeating the request, so that port 0 shows up as the port the
	// kernel picked.
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
	describe(reinterpret_cast<struct sockaddr *>(&ss), bound, cap);
	return fd;
}

int accept_link(int listen_fd, int wake_fd, bool (*done)())
{
	for (;;) {
		struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			return -1;
		// Checked before the listener, so a stop wins over a connection that is already waiting.
		// An interrupted poll leaves both revents at 0 and simply goes round again.
		if (fds[1].revents && done())
			return -1;
		if (fds[0].revents == 0)
			continue;
		int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		// Each byte goes out when the line would deliver it.
		int on = 1;
		// Nagle's algorithm would otherwise hold small writes back until earlier data is
		// acknowledged, and spoil the pacing.
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
		return fd;
	}
}
