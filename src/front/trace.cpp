// SPDX-License-Identifier: MIT
// The reply trace, held back while the port is open.
#include "front/trace.h"

#include <cstdio>
#include <unistd.h>

namespace {

char held[TRACE_HELD];
size_t held_len;
int live = -1; // stdout is a terminal; -1 until the first byte

} // namespace

void trace_byte(unsigned char byte)
{
	if (live < 0)
		live = isatty(1);
	if (live == 0 && held_len < sizeof held) {
		held[held_len++] = static_cast<char>(byte);
		return;
	}
	flush_trace();
	fputc(byte, stdout);
}

void flush_trace()
{
	if (held_len > 0)
		fwrite(held, 1, held_len, stdout);
	held_len = 0;
}
