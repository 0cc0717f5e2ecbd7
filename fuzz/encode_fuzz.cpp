// SPDX-License-Identifier: MIT
// Command word and parameter to command text: never more than 999 bytes,
// and the frequency agrees with a single-precision computation of its own.
//
// Input: the command word, a newline, the parameter.
#include "core/encode.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The product of a float and 10^6 is exact in double; rounding that once
// to float is what a single-precision multiply must give.
int32_t hz_of(float mhz)
{
	float hz = static_cast<float>(static_cast<double>(mhz) * 1e6);
	if (std::isnan(hz) || hz >= 2147483648.0F || hz < -2147483648.0F)
		return INT32_MIN;
	return static_cast<int32_t>(hz);
}

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "encode_fuzz: %s\n", what);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static char input[COMMAND_TEXT_SIZE * 2 + 2];
	if (size >= sizeof input)
		return 0;
	memcpy(input, data, size);
	input[size] = '\0';
	char *newline = static_cast<char *>(memchr(input, '\n', size));
	if (newline == nullptr || memchr(input, '\0', size) != nullptr)
		return 0;
	*newline = '\0';
	const char *word = input, *param = newline + 1;

	char text[COMMAND_TEXT_SIZE];
	memset(text, 'X', sizeof text);
	int rc = encode_command(word, param, text);
	if (rc != 0)
		return 0;
	check(memchr(text, '\0', sizeof text) != nullptr, "text not terminated within 1000 bytes");
	size_t len = strlen(text);
	check(len <= 999, "text longer than 999 bytes");

	if (strcasecmp(word, "other") == 0) {
		size_t want = strlen(param) < 999 ? strlen(param) : 999;
		check(len == want && memcmp(text, param, len) == 0, "other is not its parameter");
	} else if (strcasecmp(word, "freq") == 0) {
		char *end;
		float mhz = strtof(param, &end);
		check(end != param, "frequency accepted without a number");
		char want[32];
		snprintf(want, sizeof want, "AL~RW_RXF%d", static_cast<int>(hz_of(mhz)));
		check(strcmp(text, want) == 0, "frequency text disagrees");
	} else if (strcasecmp(word, "who") == 0) {
		check(strcmp(text, "AL~WHO") == 0, "who is not AL~WHO");
	} else {
		check(len == 11 && memcmp(text, "AL~RW_", 6) == 0 && text[9] == '0' &&
			      text[10] >= '0' && text[10] <= '5',
		      "word command text malformed");
	}
	return 0;
}
