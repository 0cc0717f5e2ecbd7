// SPDX-License-Identifier: MIT
// The reply trace, held back while the port is open.
#include "front/trace.h"

#include "common/out.h"


namespace {

char held[TRACE_HELD];
size_t held_len;
int live = -1; // stdout is a terminal; -1 until the first byte

} // namespace

void trace_byte(unsigned char byte)
{
	if (live < 0)
		live = live_terminal(1);
	if (live == 0 && held_len < sizeof held) {
		held[held_len++] = static_cast<char>(byte);
		return;
	}
	if (held_len > 0)
		put_stream(1, held, held_len);
	held_len = 0;
	char c = static_cast<char>(byte);
	put_stream(1, &c, 1);
}

void flush_trace()
{
	if (held_len > 0)
		put_stream(1, held, held_len);
	held_len = 0;
}
