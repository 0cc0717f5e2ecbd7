// SPDX-License-Identifier: MIT
// The simulated transceiver's commands.
#include "sim/model.h"

#include <cstdio>

#include <cstring>

namespace {

// The value-setting commands: a prefix and one index digit below count.
struct setting {
	const char *prefix;
	int count;
	int rig::*field;
};

// A line is tried against these in order and the first matching prefix decides, so no prefix may
// begin another. Each count must equal the length of the matching name table below, since
// format_state indexes those tables with the stored value unchecked.
const setting settings[] = {
	{"AL~RW_PTT0", 2, &rig::ptt},
	{"AL~RW_RFM0", 6, &rig::mode},
	{"AL~RW_RFG0", 4, &rig::gain},
	{"AL~RW_PWR0", 3, &rig::power},
};

const char *const mode_names[] = {"usb", "lsb", "cwu", "cwl", "am", "fm"};
const char *const gain_names[] = {"0", "-10", "-20", "+10"};
const char *const power_names[] = {"high", "low", "qrp"};

const char FREQ_PREFIX[] = "AL~RW_RXF";
const char WHO[] = "AL~WHO";

// Sets *rest to the offset just past the prefix, and leaves it alone when there is no match.
bool starts(const char *text, size_t len, const char *prefix, size_t *rest)
{
	size_t n = strlen(prefix);
	if (len < n || memcmp(text, prefix, n) != 0)
		return false;
	*rest = n;
	return true;
}

// A whole number of digits, at most ten, and nothing else.
bool parse_hz(const char *digits, size_t len, int64_t *hz)
{
	// Ten digits stay below 10^10, so v cannot overflow; the caller checks the rig's own range. A
	// minus sign fails the digit test.
	if (len == 0 || len > 10)
		return false;
	int64_t v = 0;
	for (size_t i = 0; i < len; i++) {
		if (digits[i] < '0' || digits[i] > '9')
			return false;
		v = v * 10 + (digits[i] - '0');
	}
	*hz = v;
	return true;
}

size_t ack(char *answer, size_t at)
{
	memcpy(answer + at, "OK\r\n", 4);
	return at + 4;
}

} // namespace

size_t answer_line(rig &r, const char *line, size_t len, char *answer)
{
	// The length test comes first, as it keeps len - 2 from wrapping below zero.
	if (len < 2 || line[len - 2] != '\r' || line[len - 1] != '\n')
		return 0;
	len -= 2;
	size_t at;
	for (const setting &s : settings) {
		if (!starts(line, len, s.prefix, &at))
			continue;
		// Exactly one character may follow the prefix: "AL~RW_PTT01" has at 10 and len 11, giving
		// index 1, while "AL~RW_PTT010" gives -1 and is refused.
		int index = len == at + 1 ? line[at] - '0' : -1;
		if (index < 0 || index >= s.count)
			return 0;
		r.*s.field = index;
		return ack(answer, 0);
	}
	if (starts(line, len, FREQ_PREFIX, &at)) {
		int64_t hz;
		if (!parse_hz(line + at, len - at, &hz) || hz < r.lo || hz > r.hi)
			return 0;
		r.hz = hz;
		return ack(answer, 0);
	}
	if (len == strlen(WHO) && memcmp(line, WHO, len) == 0) {
		size_t n = strlen(RIG_IDENT);
		memcpy(answer, RIG_IDENT, n);
		memcpy(answer + n, "\r\n", 2);
		return ack(answer, n + 2);
	}
	return 0;
}

size_t format_state(const rig &r, char *out)
{
	// The remainder is padded to six digits, so 7074000 Hz prints as 7.074000, not 7.74000.
	int n = snprintf(
		out, STATE_MAX,
		"state: freq %lld.%06lld MHz (%lld Hz), mode %s, ptt %s, gain %s, power %s\n",
		static_cast<long long>(r.hz / 1000000), static_cast<long long>(r.hz % 1000000),
		static_cast<long long>(r.hz), mode_names[r.mode], r.ptt ? "on" : "off",
		gain_names[r.gain], power_names[r.power]);
	// Every state fits: the longest is well under STATE_MAX.
	return static_cast<size_t>(n);
}
