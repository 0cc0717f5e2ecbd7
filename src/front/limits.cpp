// SPDX-License-Identifier: MIT
// A slow link's limits.
#include "front/limits.h"

#include "common/out.h"
#include "front/run.h"
#include "serial/exchange.h"

#include <cmath>
#include <cstdlib>

namespace {

// Reads one limit: text when given, else the variable's value. Returns 0,
// or -1 after the message.
int read_limit(const char *given, const char *option, const char *variable, int min_ms, int max_ms,
	       int *ms)
{
	const char *text = given != nullptr ? given : getenv(variable);
	if (text == nullptr)
		return 0;
	char *end;
	double seconds = strtod(text, &end);
	double wanted = std::round(seconds * 1000);
	if (end == text || *end != '\0' || !(wanted >= min_ms && wanted <= max_ms)) {
		say("%s: %s %s: not a number of seconds from %g to %g\n", program_name,
		    given != nullptr ? option : variable, text, min_ms / 1000.0, max_ms / 1000.0);
		return -1;
	}
	*ms = static_cast<int>(wanted);
	return 0;
}

} // namespace

int read_link_limits(const char *silence, const char *cap)
{
	if (read_limit(silence, "--silence", "TARV_SILENCE", SILENCE_MIN_MS, SILENCE_MAX_MS,
		       &silence_ms) != 0)
		return -1;
	return read_limit(cap, "--cap", "TARV_CAP", CAP_MIN_MS, CAP_MAX_MS, &cap_ms);
}
