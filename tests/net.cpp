// SPDX-License-Identifier: MIT
#include "net.h"

#include "spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Gives tests both ends of a loopback TCP connection: the kernel picks the listener's port,
// free_tcp_port borrows that pick, and connect_to retries until a server accepts.
int listen_loopback(int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	// The port is still 0 from a{}, so bind takes a free one and getsockname writes it back into
	// a.
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		close(fd);
		return -1;
	}
	*port = ntohs(a.sin_port);
	return fd;
}

int free_tcp_port()
{
	int port = -1;
	int fd = listen_loopback(&port);
	if (fd >= 0)
		close(fd);
	return fd >= 0 ? port : -1;
}

int connect_to(int port, double timeout_s)
{
	double until = monotonic_seconds() + timeout_s;
	// Checked only between tries; a timeout of 0 makes none.
	while (monotonic_seconds() < until) {
		// A new socket each try, since POSIX leaves one unspecified after a failed connect.
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
			return fd;
		close(fd);
		usleep(20000);
	}
	return -1;
}
