// SPDX-License-Identifier: MIT
// A slow link's limits, read by hand: strtod's binding would cost every
// run on a device more than the work.
#include "core/limits.h"

#include <cstdio>

int limit_ms(const char *text, int min_ms, int max_ms)
{
	long ms = 0;
	int digits = 0;
	const char *c = text;
	for (; *c >= '0' && *c <= '9' && digits < 6; c++, digits++)
		ms = ms * 10 + (*c - '0');
	ms *= 1000;
	if (*c == '.') {
		// Three places make the milliseconds, the fourth rounds them.
		static const long place[] = {100, 10, 1, 0};
		int at = 0;
		for (c++; *c >= '0' && *c <= '9'; c++, digits++, at++) {
			if (at < 3)
				ms += (*c - '0') * place[at];
			else if (at == 3 && *c >= '5')
				ms++;
		}
	}
	if (digits == 0 || *c != '\0' || ms < min_ms || ms > max_ms)
		return -1;
	return static_cast<int>(ms);
}

void limit_words(const char *name, const char *text, int min_ms, int max_ms, char *buf, size_t size)
{
	snprintf(buf, size, "%s %s: not a number of seconds from %g to %g", name, text,
		 min_ms / 1000.0, max_ms / 1000.0);
}
