// SPDX-License-Identifier: MIT
// The wire log.
#include "common/wirelog.h"

#include "common/clock.h"
#include "common/out.h"

#include <cstdio>

namespace {

// On the clock of now_ns, in nanoseconds; log_named subtracts it from each time it is given.
int64_t log_start;

// The time, the name and the direction, then the bytes: escaping can make
// each byte four.
constexpr size_t HEAD_SIZE = 64 + LOG_NAME;
char log_line[HEAD_SIZE + 4 * LOG_PIECE];

} // namespace

size_t escape_bytes(const char *bytes, size_t n, char *out, size_t cap)
{
	static const char hex[] = "0123456789ABCDEF";
	size_t at = 0;
	for (size_t i = 0; i < n; i++) {
		// Unsigned, so that bytes from 0x80 up count as high and index hex by 0 to 15: 0x9B
		// becomes \x9B.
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
		// An escape goes in whole or not at all, with one byte kept for the NUL: \x9B needs a cap
		// of 5.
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

void log_named(int64_t at, const char *who, const char *direction, const char *bytes, size_t n)
{
	// Nanoseconds to microseconds: 1234567890 after the start prints as 1.234567.
	int64_t us = (at - log_start) / 1000;
	const char *gap = who != nullptr ? " " : "";
	int head = snprintf(
		log_line, HEAD_SIZE, "%4lld.%06lld %s%s%s ", static_cast<long long>(us / 1000000),
		static_cast<long long>(us % 1000000), who != nullptr ? who : "", gap, direction);
	// snprintf returns the uncut length, so a cut head counts only what the buffer holds.
	size_t len = head < static_cast<int>(HEAD_SIZE) ? static_cast<size_t>(head) : HEAD_SIZE - 1;
	len += escape_bytes(bytes, n < LOG_PIECE ? n : LOG_PIECE, log_line + len,
			    sizeof log_line - len - 1);
	// Overwrites the NUL, so the line goes out by its length.
	log_line[len++] = '\n';
	put_log(log_line, len);
}

void log_bytes(int64_t at, const char *direction, const char *bytes, size_t n)
{
	log_named(at, nullptr, direction, bytes, n);
}
