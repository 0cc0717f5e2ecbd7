// Command exchange.
#include "serial/exchange.h"

#include "front/run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int64_t NS_PER_MS = 1000000;

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A blocking tty write is whole unless a signal cuts it short; finish it
// then, so the transceiver never sees half a command.
void write_all(int fd, const char *bytes, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, bytes, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		bytes += n;
		len -= static_cast<size_t>(n);
	}
}

} // namespace

int exchange_command(const char *text, int fd)
{
	if (tcflush(fd, TCIFLUSH) != 0)
		fprintf(stderr, "Can't flush input queue - %s\n", strerror(errno));
	write_all(fd, text, strlen(text));
	write_all(fd, "\r\n", 2);

	// The line's own read timeout gives the silence rule on a tty; poll
	// keeps both limits on anything else too and never spins.
	int64_t start = now_ns();
	int64_t deadline = start + DEADLINE_MS * NS_PER_MS;
	int64_t silence = start + SILENCE_MS * NS_PER_MS;
	int matched = 0;
	for (;;) {
		int64_t wait = (silence < deadline ? silence : deadline) - now_ns();
		if (wait <= 0)
			return 1;
		struct timespec ts = {static_cast<time_t>(wait / 1000000000LL),
				      static_cast<long>(wait % 1000000000LL)};
		struct pollfd p = {fd, POLLIN, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready == 0)
			return 1;
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		unsigned char byte;
		ssize_t n = read(fd, &byte, 1);
		if (n == 0)
			return 1;
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return 1;
		}
		if (report_flags & TRACE_REPLY)
			fputc(byte, stdout);
		matched = ack_step(matched, byte);
		if (matched == ACK_LEN)
			return 0;
		silence = now_ns() + SILENCE_MS * NS_PER_MS;
	}
}
