// Command exchange.
#include "serial/exchange.h"

#include "front/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A blocking tty write is whole unless a signal cuts it short; finish it
// then, so the transceiver never sees half a command.
void send(int fd, const char *bytes, size_t len)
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
	send(fd, text, strlen(text));
	send(fd, "\r\n", 2);

	// The line's own read timeout gives the silence rule on a tty; poll
	// keeps both limits on anything else too and never spins.
	long start = now_ms();
	long deadline = start + DEADLINE_MS;
	long silence = start + SILENCE_MS;
	int matched = 0;
	for (;;) {
		long wait = (silence < deadline ? silence : deadline) - now_ms();
		if (wait <= 0)
			return 1;
		struct pollfd p = {fd, POLLIN, 0};
		int ready = poll(&p, 1, static_cast<int>(wait));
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
		silence = now_ms() + SILENCE_MS;
	}
}
