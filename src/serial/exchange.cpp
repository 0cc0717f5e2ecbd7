// SPDX-License-Identifier: MIT
// Command exchange.
#include "serial/exchange.h"

#include "front/exit.h"
#include "front/trace.h"
#include "serial/clock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct timespec left_until(int64_t deadline)
{
	int64_t wait = deadline - now_ns();
	if (wait < 0)
		wait = 0;
	return {static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
}

// Writes all of bytes, going on after a signal or a short write, so the
// transceiver never sees half a command. Returns false when the line takes
// nothing more before deadline (output stopped, or a far end that does not
// read); an error is not reported, as the reply wait tells the outcome.
bool write_all(int fd, const char *bytes, size_t len, int64_t deadline)
{
	while (len > 0) {
		ssize_t n = write(fd, bytes, len);
		if (n > 0) {
			bytes += n;
			len -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN)
			return true;
		struct timespec ts = left_until(deadline);
		struct pollfd p = {fd, POLLOUT, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready == 0)
			return false;
		if (ready < 0 && errno != EINTR)
			return true;
	}
	return true;
}

// The port blocks for the reads, but not for the writes: a blocking write
// to a stopped line would outlast any cap.
bool send_line(int fd, const char *text, int64_t deadline)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags != -1)
		fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	bool sent =
		write_all(fd, text, strlen(text), deadline) && write_all(fd, "\r\n", 2, deadline);
	if (flags != -1)
		fcntl(fd, F_SETFL, flags);
	return sent;
}

} // namespace

int exchange_command(const char *text, int fd)
{
	if (tcflush(fd, TCIFLUSH) != 0)
		fprintf(stderr, "Can't flush input queue - %s\n", strerror(errno));
	int64_t deadline = now_ns() + DEADLINE_MS * NS_PER_MS;
	if (!send_line(fd, text, deadline)) {
		// Nothing waits on the close for bytes the line never took.
		tcflush(fd, TCOFLUSH);
		return 1;
	}

	// Every read follows a ppoll that keeps both limits, on a tty and on
	// anything else, so the wait never spins and never oversleeps.
	int64_t silence = now_ns() + SILENCE_MS * NS_PER_MS;
	int matched = 0;
	for (;;) {
		int64_t until = silence < deadline ? silence : deadline;
		if (until <= now_ns())
			return 1;
		struct timespec ts = left_until(until);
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
			trace_byte(byte);
		matched = ack_step(matched, byte);
		if (matched == ACK_LEN)
			return 0;
		silence = now_ns() + SILENCE_MS * NS_PER_MS;
	}
}
