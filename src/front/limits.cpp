// SPDX-License-Identifier: MIT
// A slow link's limits, read by hand: strtod's binding would cost every
// run on a device more than the work.
#include "front/limits.h"

#include "common/out.h"
#include "front/run.h"
#include "serial/exchange.h"

namespace {

// Seconds as text ("0.05", "10", ".5") in milliseconds, rounded to the
// nearest; -1 when the text is no such number, or is too long for one.
int milliseconds(const char *text)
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
	return digits == 0 || *c != '\0' ? -1 : static_cast<int>(ms);
}

// Sets *ms from text when given. Returns 0, or -1 after the message.
int set_limit(const char *text, const char *name, int min_ms, int max_ms, int *ms)
{
	if (text == nullptr)
		return 0;
	int wanted = milliseconds(text);
	if (wanted < min_ms || wanted > max_ms) {
		say("%s: %s %s: not a number of seconds from %g to %g\n", program_name, name, text,
		    min_ms / 1000.0, max_ms / 1000.0);
		return -1;
	}
	*ms = wanted;
	return 0;
}

} // namespace

int read_link_limits(const run_options &o)
{
	if (set_limit(o.silence, o.silence_from, SILENCE_MIN_MS, SILENCE_MAX_MS, &silence_ms) != 0)
		return -1;
	return set_limit(o.cap, o.cap_from, CAP_MIN_MS, CAP_MAX_MS, &cap_ms);
}
