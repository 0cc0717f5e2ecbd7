// SPDX-License-Identifier: MIT
// A slow link's limits, from the command line or the environment.
#include "front/limits.h"

#include "common/out.h"
#include "core/limits.h"
#include "front/run.h"
#include "serial/exchange.h"

namespace {

// Sets *ms from text when given. Returns 0, or -1 after the message.
int set_limit(const char *text, const char *name, int min_ms, int max_ms, int *ms)
{
	if (text == nullptr)
		return 0;
	int wanted = limit_ms(text, min_ms, max_ms);
	if (wanted < 0) {
		char words[128 + 4096];
		limit_words(name, text, min_ms, max_ms, words, sizeof words);
		say("%s: %s\n", program_name, words);
		return -1;
	}
	*ms = wanted;
	return 0;
}

// Apart from the test for neither, so that a run that gives neither,
// nearly every one, does not pay for the registers this keeps.
__attribute__((noinline)) int set_limits(const run_options &o)
{
	if (set_limit(o.silence, o.silence_from, SILENCE_MIN_MS, SILENCE_MAX_MS, &silence_ms) != 0)
		return -1;
	return set_limit(o.cap, o.cap_from, CAP_MIN_MS, CAP_MAX_MS, &cap_ms);
}

} // namespace

int read_link_limits(const run_options &o)
{
	return o.silence == nullptr && o.cap == nullptr ? 0 : set_limits(o);
}
