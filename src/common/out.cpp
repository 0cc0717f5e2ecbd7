// SPDX-License-Identifier: MIT
// Standard output and error that never hold a port.
#include "common/out.h"

#include "common/clock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without a descriptor of its own, a stream is written in pieces small
// enough that a terminal or pipe that said it has room takes them whole.
constexpr size_t SMALL_PIECE = 256;

struct stream {
	bool seen;     // looked at since hold_streams
	int own;       // a non-blocking open file of its own, or -1
	bool socket;   // written with send and MSG_DONTWAIT
	bool gone;     // the reader went away
	int64_t grace; // nanoseconds it may still keep the run waiting
};

stream streams[3];
bool holding;

// A pipe or terminal shares its open file with the shell and others, so
// O_NONBLOCK is never set on it; a second open of the same object, made
// through /proc, is the run's alone.
void look_at(int fd, stream &s)
{
	s = {true, -1, false, false, STREAM_GRACE_MS * NS_PER_MS};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return;
	s.socket = S_ISSOCK(st.st_mode);
	if (!S_ISFIFO(st.st_mode) && !isatty(fd))
		return;
	char proc[] = "/proc/self/fd/0";
	proc[sizeof proc - 2] = static_cast<char>('0' + fd);
	s.own = open(proc, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	// A pipe whose reader has gone cannot be opened for writing at all.
	s.gone = s.own < 0 && errno == ENXIO;
}

ssize_t attempt(int fd, const stream &s, const char *bytes, size_t n)
{
	if (s.socket)
		return send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (s.own >= 0)
		return write(s.own, bytes, n);
	struct pollfd p = {fd, POLLOUT, 0};
	struct timespec now = {0, 0};
	if (ppoll(&p, 1, &now, nullptr) != 1 || !(p.revents & POLLOUT)) {
		errno = EAGAIN;
		return -1;
	}
	return write(fd, bytes, n < SMALL_PIECE ? n : SMALL_PIECE);
}

// Waits for room in the stream while its grace lasts. Returns false once
// the grace is spent.
bool wait_for_room(int fd, stream &s)
{
	if (s.grace <= 0)
		return false;
	int64_t start = now_ns();
	struct pollfd p = {s.own >= 0 ? s.own : fd, POLLOUT, 0};
	struct timespec ts = span(s.grace);
	ppoll(&p, 1, &ts, nullptr);
	s.grace -= now_ns() - start;
	return true;
}

} // namespace

void fill_std_fds()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", O_RDWR);
}

namespace {

// What stderr did not take while a port was held, the messages after it
// too, so that they keep their order: written as soon as the stream takes
// them, else once the port is let go, for a reader that only reads late.
// The messages are short; more is lost, a message whole once the rest of
// one cut short is kept.
char later[4096];
size_t later_len;

void keep_for_later(const char *bytes, size_t n, bool whole)
{
	size_t room = sizeof later - later_len;
	if (whole && n > room)
		return;
	size_t take = n < room ? n : room;
	for (size_t i = 0; i < take; i++)
		later[later_len++] = bytes[i];
}

// Writes what the stream takes of the kept bytes now, without waiting.
// Returns whether none are left.
bool flush_kept(int fd, stream &s)
{
	size_t done = 0;
	while (done < later_len && !s.gone) {
		ssize_t w = attempt(fd, s, later + done, later_len - done);
		if (w > 0)
			done += static_cast<size_t>(w);
		else if (w < 0 && errno == EINTR)
			continue;
		else if (w < 0 && errno == EAGAIN)
			break;
		else
			s.gone = true;
	}
	if (s.gone)
		done = later_len;
	for (size_t i = done; i < later_len; i++)
		later[i - done] = later[i];
	later_len -= done;
	return later_len == 0;
}

} // namespace

void hold_streams()
{
	holding = true;
}

void free_streams()
{
	holding = false;
	for (stream &s : streams) {
		if (s.own >= 0)
			close(s.own);
		s = {};
	}
	write_all(2, later, later_len);
	later_len = 0;
}

void write_all(int fd, const char *bytes, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, bytes, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		bytes += w;
		n -= static_cast<size_t>(w);
	}
}

void put_stream(int fd, const char *bytes, size_t n)
{
	if (!holding || fd < 1 || fd > 2) {
		write_all(fd, bytes, n);
		return;
	}
	stream &s = streams[fd];
	if (!s.seen)
		look_at(fd, s);
	if (fd == 2 && later_len > 0 && !flush_kept(fd, s)) {
		keep_for_later(bytes, n, true);
		return;
	}
	while (n > 0 && !s.gone) {
		ssize_t w = attempt(fd, s, bytes, n);
		if (w > 0) {
			bytes += w;
			n -= static_cast<size_t>(w);
		} else if (w < 0 && errno == EINTR) {
			continue;
		} else if (w < 0 && errno == EAGAIN) {
			if (wait_for_room(fd, s))
				continue;
			if (fd == 2)
				keep_for_later(bytes, n, false);
			return;
		} else {
			s.gone = true;
		}
	}
}

int kept_stream()
{
	const stream &s = streams[2];
	if (!holding || later_len == 0 || s.gone)
		return -1;
	return s.own >= 0 ? s.own : 2;
}

void write_kept()
{
	if (holding && later_len > 0)
		flush_kept(2, streams[2]);
}

// A printf-style message, checked against its format by the compiler.
void say(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
	va_list args;
	va_start(args, format);
	if (!holding) {
		vdprintf(2, format, args);
		va_end(args);
		return;
	}
	// While a port is held, a message carries at most a path and a command
	// text; a longer one is cut.
	char text[4096 + 1024];
	int n = vsnprintf(text, sizeof text, format, args);
	va_end(args);
	if (n > 0)
		put_stream(2, text,
			   static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
								: sizeof text - 1);
}
