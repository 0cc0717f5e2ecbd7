// SPDX-License-Identifier: MIT
// A port on the network, raw.
#include "serial/tcp.h"

#include "common/clock.h"
#include "common/syscalls.h"
#include "serial/holder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOCK_WAIT_MS = 2000;
constexpr int LOCK_RETRY_MS = 5;
constexpr int CONNECT_WAIT_MS = 2000;
// Where the lock files of addresses go: the lock folder, under a name no
// UUCP lock has.
constexpr char LOCK_DIR[] = "/run/lock/";
constexpr char LOCK_PREFIX[] = "zeduvar-net.";

// One port per process: the lock file held beside the connection, and its
// path, for the message of a run that found it held.
int lock_fd = -1;
char lock_path[sizeof LOCK_DIR + sizeof LOCK_PREFIX + 300];

int failed(port_fault *why, port_trouble what, int err, const char *reason = nullptr)
{
	why->what = what;
	why->err = err;
	why->reason = reason;
	errno = err;
	return -1;
}

// HOST and PORT of address, into host and service. False when address is
// not HOST:PORT with both parts there, or does not fit.
bool split_address(const char *address, char *host, size_t host_size, char *service,
		   size_t service_size)
{
	const char *colon = nullptr;
	const char *start = address;
	const char *end = nullptr;
	if (*address == '[') {
		start = address + 1;
		for (end = start; *end != '\0' && *end != ']'; end++)
			;
		if (*end != ']' || end[1] != ':')
			return false;
		colon = end + 1;
	} else {
		for (const char *c = address; *c != '\0'; c++)
			if (*c == ':') {
				// An IPv6 address is given in brackets, so that its
				// last group is never taken for the port.
				if (colon != nullptr)
					return false;
				colon = c;
			}
		end = colon;
	}
	if (colon == nullptr || end == start || colon[1] == '\0')
		return false;
	size_t host_len = static_cast<size_t>(end - start);
	int n = snprintf(service, service_size, "%s", colon + 1);
	if (host_len >= host_size || n < 0 || static_cast<size_t>(n) >= service_size)
		return false;
	for (size_t i = 0; i < host_len; i++)
		host[i] = start[i];
	host[host_len] = '\0';
	return true;
}

// The lock file's path for address: its name folded to lower case, and
// any "/" as "_", so that it stays one name in the folder.
void name_lock(const char *address)
{
	size_t at = 0;
	for (const char *c = LOCK_DIR; *c != '\0'; c++)
		lock_path[at++] = *c;
	for (const char *c = LOCK_PREFIX; *c != '\0'; c++)
		lock_path[at++] = *c;
	for (const char *c = address; *c != '\0' && at < sizeof lock_path - 1; c++) {
		char ch = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
		lock_path[at++] = ch == '/' ? '_' : ch;
	}
	lock_path[at] = '\0';
}

// Opens the lock file, made when missing: only a regular file, never
// through a symlink, as anyone can plant names in the folder. An existing
// one is opened for reading alone, which a flock needs and which another
// user's file allows. Returns -1 where none can be had.
int open_lock_file()
{
	for (int tries = 0; tries < 2; tries++) {
		int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT)
			fd = open(lock_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				  0644);
		if (fd < 0 && errno == EEXIST)
			continue;
		struct stat st;
		if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
			close(fd);
			return -1;
		}
		return fd;
	}
	return -1;
}

// Whether the lock file held is still the one under its name: its holder
// removes it as it lets go, and one that waited on it meanwhile holds a
// file that no later run finds. A folder without locks is taken as held.
bool still_named()
{
	struct stat held, named;
	return fstat(lock_fd, &held) != 0 ||
	       (stat(lock_path, &named) == 0 && named.st_dev == held.st_dev &&
		named.st_ino == held.st_ino);
}

// Takes the address's lock, waiting for another holder 2 s at most or
// until stop_fd is readable. Returns 0 (also when no lock can be had), or
// -1 with *why.
int take_lock(const char *address, int stop_fd, port_fault *why)
{
	name_lock(address);
	lock_fd = open_lock_file();
	if (lock_fd < 0)
		return 0;
	int64_t end = now_ns() + LOCK_WAIT_MS * NS_PER_MS;
	for (;;) {
		bool busy = flock(lock_fd, LOCK_EX | LOCK_NB) != 0 &&
			    (errno == EWOULDBLOCK || errno == EINTR);
		if (!busy && still_named())
			return 0;
		if (!busy) {
			// Its holder removed it as it let go: the next holder's
			// is the file under the name now.
			close(lock_fd);
			lock_fd = open_lock_file();
			if (lock_fd < 0)
				return 0;
		}
		int64_t left = end - now_ns();
		if (left <= 0)
			break;
		if (!busy)
			continue;
		int64_t retry = LOCK_RETRY_MS * NS_PER_MS;
		struct timespec pause = span(retry < left ? retry : left);
		struct pollfd stop = {stop_fd, POLLIN, 0};
		if (ppoll(&stop, 1, &pause, nullptr) > 0) {
			close(lock_fd);
			lock_fd = -1;
			return failed(why, PORT_OPEN_STOPPED, EINTR);
		}
	}
	pid_t holder = flock_holder(lock_path);
	why->holder = holder > 0 ? holder : 0;
	if (holder <= 0 || program_of(holder, why->holder_name, sizeof why->holder_name) != 0)
		why->holder_name[0] = '\0';
	close(lock_fd);
	lock_fd = -1;
	return failed(why, PORT_HELD, EBUSY);
}

// Connects fd to a within the time up to end. Returns 0, or -1 with errno
// set (ETIMEDOUT once end has passed, EINTR when stop_fd became readable).
int connect_within(int fd, const struct addrinfo *a, int64_t end, int stop_fd)
{
	if (sys_connect(fd, a->ai_addr, a->ai_addrlen) == 0)
		return 0;
	if (errno != EINPROGRESS)
		return -1;
	for (;;) {
		int64_t left = end - now_ns();
		if (left <= 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		struct timespec ts = span(left);
		struct pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
		int ready = ppoll(p, 2, &ts, nullptr);
		if (ready < 0 && errno != EINTR)
			return -1;
		if (ready > 0 && p[1].revents != 0) {
			errno = EINTR;
			return -1;
		}
		if (ready > 0 && p[0].revents != 0) {
			int err = 0;
			socklen_t len = sizeof err;
			if (sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
				return -1;
			errno = err;
			return err == 0 ? 0 : -1;
		}
	}
}

// Tries every address of list in turn until one connects. Returns the
// descriptor, or -1 with errno set by the last that failed.
int connect_any(const struct addrinfo *list, int stop_fd)
{
	int64_t end = now_ns() + CONNECT_WAIT_MS * NS_PER_MS;
	int err = ECONNREFUSED;
	for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
		int fd = sys_socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
				    a->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		if (connect_within(fd, a, end, stop_fd) == 0) {
			int on = 1;
			sys_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
			int flags = fcntl(fd, F_GETFL);
			if (flags != -1)
				fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
			return fd;
		}
		err = errno;
		close(fd);
		if (err == EINTR || err == ETIMEDOUT)
			break;
	}
	errno = err;
	return -1;
}

// Lets go of the lock taken for a connect that failed.
int unlock_failed(port_fault *why, port_trouble what, int err, const char *reason = nullptr)
{
	if (lock_fd >= 0) {
		sys_unlinkat(AT_FDCWD, lock_path);
		close(lock_fd);
	}
	lock_fd = -1;
	return failed(why, what, err, reason);
}

} // namespace

int open_tcp(const char *text, const char *address, const port_request &req, port_fault *why)
{
	why->port = text;
	char host[256], service[64];
	if (!split_address(address, host, sizeof host, service, sizeof service))
		return failed(why, PORT_CANNOT_OPEN, EINVAL, "not an address: HOST:PORT wanted");
	if (take_lock(address, req.stop_fd, why) != 0)
		return -1;
	struct addrinfo hints {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	// No AI_ADDRCONFIG: it finds no address for a name where the loopback
	// address is the only one, as for a tunnel's localhost on a machine
	// off the network. An address that cannot be reached fails at once,
	// and the next is tried.
	struct addrinfo *list = nullptr;
	int gai = getaddrinfo(host, service, &hints, &list);
	if (gai != 0)
		return unlock_failed(why, PORT_CANNOT_OPEN, gai == EAI_SYSTEM ? errno : ENOENT,
				     gai == EAI_SYSTEM ? nullptr : gai_strerror(gai));
	int fd = connect_any(list, req.stop_fd);
	int err = errno;
	freeaddrinfo(list);
	if (fd < 0)
		return unlock_failed(why, err == EINTR ? PORT_OPEN_STOPPED : PORT_CANNOT_OPEN, err);
	return fd;
}

int tcp_lock_fd(int)
{
	return lock_fd;
}

void close_tcp(int fd)
{
	close(fd);
	// Removed while still held: a run that waits on it finds it gone
	// once it has it, and opens the next one (still_named).
	if (lock_fd >= 0) {
		sys_unlinkat(AT_FDCWD, lock_path);
		close(lock_fd);
	}
	lock_fd = -1;
}

ssize_t tcp_write(int fd, const void *bytes, size_t n)
{
	struct pollfd p = {fd, POLLRDHUP, 0};
	struct timespec now = {0, 0};
	if (ppoll(&p, 1, &now, nullptr) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
		errno = EPIPE;
		return -1;
	}
	ssize_t sent = sys_send(fd, bytes, n, MSG_NOSIGNAL);
	tcp_ack_at_once(fd);
	return sent;
}

void tcp_ack_at_once(int fd)
{
	int on = 1;
	sys_setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

ssize_t tcp_read(int fd, void *bytes, size_t n)
{
	return sys_recv(fd, bytes, n, 0);
}

int tcp_discard_input(int fd)
{
	char drop[512];
	// Bounded: a far end that sends faster than this reads still leaves
	// the exchange its cap.
	for (int i = 0; i < 64; i++) {
		ssize_t n = sys_recv(fd, drop, sizeof drop, MSG_DONTWAIT);
		if (n <= 0)
			return n < 0 && errno != EAGAIN && errno != EINTR ? -1 : 0;
	}
	return 0;
}

int tcp_exclusive(int, bool)
{
	return 0;
}

int tcp_unsent(int fd)
{
	int queued = 0;
	return ioctl(fd, SIOCOUTQNSD, &queued) == 0 ? queued : -1;
}

namespace {

int open_raw(const char *text, const port_request &req, port_fault *why)
{
	return open_tcp(text, text + sizeof "tcp:" - 1, req, why);
}

// Raw TCP carries no line settings: the far end keeps its own.
int no_line(int, fault_hook)
{
	return -1;
}

// Nor modem lines: a plan for them cannot be carried out.
modem_outcome no_modem(int, const modem_plan &plan)
{
	if (modem_plan_empty(plan))
		return MODEM_UNASKED;
	errno = EOPNOTSUPP;
	return MODEM_FAILED;
}

// The kernel sends what it keeps after the close as well; nothing of it
// is taken back.
int keep_output(int)
{
	return 0;
}

} // namespace

const port_kind TCP_PORT = {
	.open = open_raw,
	.set_up = no_line,
	.set_up_words = "",
	.set_modem = no_modem,
	.discard_input = tcp_discard_input,
	.discard_output = keep_output,
	.unsent = tcp_unsent,
	.exclusive = tcp_exclusive,
	.write = tcp_write,
	.read = tcp_read,
	.held_with = tcp_lock_fd,
	.close = close_tcp,
};
