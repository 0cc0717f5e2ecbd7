// SPDX-License-Identifier: MIT
// The simulated line's clock and the wire log.
#include "sim/wire.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

int64_t log_start;

// A received line is at most this long before it is logged; escaping can
// make each byte four.
char log_line[4 * 4096 + 64];

} // namespace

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

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_until(int64_t ns)
{
	struct timespec ts = {static_cast<time_t>(ns / 1000000000LL),
			      static_cast<long>(ns % 1000000000LL)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
		;
}

size_t escape_bytes(const char *bytes, size_t n, char *out, size_t cap)
{
	static const char hex[] = "0123456789ABCDEF";
	size_t at = 0;
	for (size_t i = 0; i < n; i++) {
		unsigned char b = static_cast<unsigned char>(bytes[i]);
		char piece[4] = {'\\', 0, 0, 0};
		size_t len = 2;
		if (b == '\r' || b == '\n' || b == '\\') {
			piece[1] = b == '\r' ? 'r' : b == '\n' ? 'n' : '\\';
		} else if (b < 0x20 || b >= 0x7f) {
			piece[1] = 'x';
			piece[2] = hex[b >> 4];
			piece[3] = hex[b & 15];
			len = 4;
		} else {
			piece[0] = static_cast<char>(b);
			len = 1;
		}
		if (at + len + 1 > cap)
			break;
		for (size_t k = 0; k < len; k++)
			out[at++] = piece[k];
	}
	if (cap > 0)
		out[at] = '\0';
	return at;
}

void start_log()
{
	log_start = now_ns();
}

void log_bytes(int64_t at, const char *direction, const char *bytes, size_t n)
{
	int64_t us = (at - log_start) / 1000;
	int head = snprintf(log_line, sizeof log_line, "%4lld.%06lld %s ",
			    static_cast<long long>(us / 1000000),
			    static_cast<long long>(us % 1000000), direction);
	size_t len = static_cast<size_t>(head);
	len += escape_bytes(bytes, n, log_line + len, sizeof log_line - len - 1);
	log_line[len++] = '\n';
	write_all(2, log_line, len);
}
