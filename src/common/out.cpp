// SPDX-License-Identifier: MIT
// Standard output and error that never hold a port.
#include "common/out.h"

#include "common/clock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without a descriptor of its own, a stream is written in pieces small
// enough that a terminal or pipe that said it has room takes them whole.
constexpr size_t SMALL_PIECE = 256;

// How a held stream is written.
enum way {
	KEPT,   // not at all while the port is held
	OWN,    // through a non-blocking open file of its own
	SOCKET, // with send and MSG_DONTWAIT
	POLLED, // small pieces, each once poll says there is room
};

struct stream {
	bool seen;     // looked at since hold_streams
	way how;       // OWN only while own is open
	int own;       // the open file of its own, or -1
	bool terminal; // a terminal that takes writes as they come
	bool gone;     // the reader went away
	int64_t grace; // nanoseconds it may still keep the run waiting
};

constexpr stream UNSEEN = {false, KEPT, -1, false, false, 0};
stream streams[3] = {UNSEEN, UNSEEN, UNSEEN};
bool holding;
bool keeping_others;

// A pty's master side is a terminal too, but opening it again through
// /proc opens /dev/ptmx, a new pty that nobody reads.
bool pty_master(int fd)
{
	unsigned int number;
	return ioctl(fd, TIOCGPTN, &number) == 0;
}

// Whether writes to fd, of the kind st says, may block: a socket is sent
// to without waiting, and a pipe or a terminal can be opened again,
// non-blocking.
bool blocks(int fd, const struct stat &st)
{
	if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))
		return false;
	return !(S_ISCHR(st.st_mode) && isatty(fd) && !pty_master(fd));
}

// A pipe or terminal shares its open file with the shell and others, so
// O_NONBLOCK is never set on it; a second open of the same object, made
// through /proc, is the run's alone. A regular file takes no O_NONBLOCK
// at all: a write to a frozen file system waits for the thaw.
void look_at(int fd, stream &s)
{
	s = {true, KEPT, -1, false, false, STREAM_GRACE_MS * NS_PER_MS};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return;
	if (S_ISSOCK(st.st_mode)) {
		s.how = SOCKET;
		return;
	}
	if (blocks(fd, st)) {
		s.how = keeping_others ? KEPT : POLLED;
		return;
	}
	bool tty = !S_ISFIFO(st.st_mode);
	char proc[] = "/proc/self/fd/0";
	proc[sizeof proc - 2] = static_cast<char>('0' + fd);
	s.own = open(proc, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	// A pipe whose reader has gone cannot be opened for writing at all.
	s.gone = s.own < 0 && errno == ENXIO;
	s.how = s.own >= 0 ? OWN : POLLED;
	s.terminal = tty;
}

ssize_t attempt(int fd, const stream &s, const char *bytes, size_t n)
{
	if (s.how == SOCKET)
		return send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (s.how == OWN)
		return write(s.own, bytes, n);
	struct pollfd p = {fd, POLLOUT, 0};
	struct timespec now = {0, 0};
	if (s.how == KEPT || ppoll(&p, 1, &now, nullptr) != 1 || !(p.revents & POLLOUT)) {
		errno = EAGAIN;
		return -1;
	}
	return write(fd, bytes, n < SMALL_PIECE ? n : SMALL_PIECE);
}

// Waits for room in the stream while its grace lasts. Returns false once
// the grace is spent, or at once for a stream that is kept.
bool wait_for_room(int fd, stream &s)
{
	if (s.grace <= 0 || s.how == KEPT)
		return false;
	int64_t start = now_ns();
	struct pollfd p = {s.how == OWN ? s.own : fd, POLLOUT, 0};
	struct timespec ts = span(s.grace);
	ppoll(&p, 1, &ts, nullptr);
	s.grace -= now_ns() - start;
	return true;
}

stream &held(int fd)
{
	stream &s = streams[fd];
	if (!s.seen)
		look_at(fd, s);
	return s;
}

} // namespace

bool may_block(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && blocks(fd, st);
}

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
// Untouched, the buffer costs a run nothing. The rest of a message that the
// stream cut short is kept as far as it fits; each message after it is
// then kept whole or not at all, so that no later one is read cut. The log
// leaves the last LOG_RESERVE bytes to the messages.
char later[64 * 1024];
size_t later_len;
bool log_lost;

// What goes to a stdout that is not written while a port is held (a
// regular file, a pty master), the trace above all: kept the same way and
// written once the port is let go; what finds no room is lost, as what a
// pipe does not take is.
char later_out[64 * 1024];
size_t later_out_len;

void keep_for_stdout(const char *bytes, size_t n)
{
	for (size_t i = 0; i < n && later_out_len < sizeof later_out; i++)
		later_out[later_out_len++] = bytes[i];
}

void keep_for_later(const char *bytes, size_t n, bool whole, size_t reserve = 0)
{
	size_t room = sizeof later - reserve - later_len;
	if (later_len + reserve > sizeof later || (whole && n > room))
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

// Keeps what stderr did not take of a message, or a log line whole while
// the messages' reserve stays free; a log line that finds no room ends the
// log until stderr has taken all that is kept.
void keep(const char *bytes, size_t n, bool log)
{
	if (!log) {
		keep_for_later(bytes, n, false);
		return;
	}
	size_t before = later_len;
	if (!log_lost)
		keep_for_later(bytes, n, true, LOG_RESERVE);
	log_lost = later_len == before;
}

// Writes bytes by the rule of out.h; a line of the log when log is set.
void put(int fd, const char *bytes, size_t n, bool log)
{
	if (!holding || fd < 1 || fd > 2) {
		write_all(fd, bytes, n);
		return;
	}
	stream &s = held(fd);
	if (fd == 1 && s.how == KEPT) {
		keep_for_stdout(bytes, n);
		return;
	}
	if (fd == 2 && later_len > 0 && !flush_kept(fd, s)) {
		if (log)
			keep(bytes, n, true);
		else
			keep_for_later(bytes, n, true);
		return;
	}
	if (fd == 2)
		log_lost = false;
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
				keep(bytes, n, log);
			return;
		} else {
			s.gone = true;
		}
	}
}

} // namespace

void hold_streams(bool keep_others)
{
	holding = true;
	keeping_others = keep_others;
}

void free_streams()
{
	if (!holding)
		return;
	holding = false;
	for (stream &s : streams) {
		if (s.own >= 0)
			close(s.own);
		s = UNSEEN;
	}
	write_all(1, later_out, later_out_len);
	later_out_len = 0;
	write_all(2, later, later_len);
	later_len = 0;
	log_lost = false;
}

void drop_streams()
{
	holding = false;
	for (stream &s : streams) {
		if (s.own >= 0)
			close(s.own);
		s = UNSEEN;
	}
	later_out_len = 0;
	later_len = 0;
	log_lost = false;
}

bool live_terminal(int fd)
{
	return holding && (fd == 1 || fd == 2) && held(fd).terminal;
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
	put(fd, bytes, n, false);
}

void put_log(const char *bytes, size_t n)
{
	put(2, bytes, n, true);
}

int kept_stream()
{
	const stream &s = streams[2];
	if (!holding || later_len == 0 || s.gone || s.how == KEPT)
		return -1;
	return s.how == OWN ? s.own : 2;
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
