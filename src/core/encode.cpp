// SPDX-License-Identifier: MIT
// The command table and its encoders.
#include "core/encode.h"

#include <cstdio>
#include <strings.h>

const char *const ptt_words[] = {"off", "on", nullptr};
const char *const mode_words[] = {"usb", "lsb", "cwu", "cwl", "am", "fm", nullptr};
const char *const gain_words[] = {"0", "-10", "-20", "+10", nullptr};
const char *const power_words[] = {"high", "low", "qrp", nullptr};

namespace {

struct command {
	const char *word;
	const char *prefix;
	const char *const *words; // parameter words, for the word commands
	int (*encode)(const command &c, const char *param, char *text);
};

// The texts are formatted by hand, as snprintf's "%s" and "%s%d" would
// format them into COMMAND_TEXT_SIZE bytes: in a dynamically linked run,
// the first call of snprintf costs more than the rest of the encoding.

// Copies text to out, cut to what fits before the NUL; returns the end.
char *put_text(char *out, const char *end, const char *text)
{
	while (*text != '\0' && out < end - 1)
		*out++ = *text++;
	*out = '\0';
	return out;
}

// Writes prefix and value in decimal, as "%s%d" does.
void put_number(char *text, const char *prefix, int32_t value)
{
	char *end = text + COMMAND_TEXT_SIZE;
	char *out = put_text(text, end, prefix);
	char digits[12], *d = digits + sizeof digits;
	*--d = '\0';
	// Counted in the negative, where INT32_MIN fits.
	int64_t v = value < 0 ? value : -static_cast<int64_t>(value);
	do
		*--d = static_cast<char>('0' - v % 10);
	while ((v /= 10) != 0);
	if (value < 0)
		*--d = '-';
	put_text(out, end, d);
}

int encode_word(const command &c, const char *param, char *text)
{
	int index = lookup_word(param, c.words);
	if (index < 0)
		return -1;
	put_number(text, c.prefix, index);
	return 0;
}

// The pass-through: the parameter goes out as it is, cut to fit.
int encode_other(const command &, const char *param, char *text)
{
	put_text(text, text + COMMAND_TEXT_SIZE, param);
	return 0;
}

int encode_fixed(const command &c, const char *, char *text)
{
	put_text(text, text + COMMAND_TEXT_SIZE, c.prefix);
	return 0;
}

int encode_freq(const command &c, const char *param, char *text)
{
	// What sscanf accepts, and its rounding straight to float, is the
	// contract with existing scripts: "14.2MHz" and " 14.2" both work.
	float mhz;
	if (sscanf(param, "%f", &mhz) != 1) // NOLINT(cert-err34-c)
		return -1;
	put_number(text, c.prefix, mhz_to_hz(mhz));
	return 0;
}

const command commands[] = {
	{"PTT", "AL~RW_PTT0", ptt_words, encode_word},
	{"OTHER", nullptr, nullptr, encode_other},
	{"MODE", "AL~RW_RFM0", mode_words, encode_word},
	{"GAIN", "AL~RW_RFG0", gain_words, encode_word},
	{"POWER", "AL~RW_PWR0", power_words, encode_word},
	{"WHO", "AL~WHO", nullptr, encode_fixed},
	{"FREQ", "AL~RW_RXF", nullptr, encode_freq},
};

} // namespace

int lookup_word(const char *param, const char *const table[])
{
	for (int i = 0; table[i] != nullptr; i++)
		if (strcasecmp(table[i], param) == 0)
			return i;
	return -1;
}

int32_t mhz_to_hz(float mhz)
{
	// The product is rounded to single precision like the value read: the
	// transceiver's firmware expects exactly these hertz.
	float hz = mhz * 1000000.0F;
	if (!(hz >= -2147483648.0F && hz < 2147483648.0F))
		return INT32_MIN;
	return static_cast<int32_t>(hz);
}

int encode_command(const char *word, const char *param, char *text)
{
	for (const command &c : commands)
		if (strcasecmp(c.word, word) == 0)
			return c.encode(c, param, text);
	return -1;
}

bool is_command_word(const char *word)
{
	for (const command &c : commands)
		if (strcasecmp(c.word, word) == 0)
			return true;
	return false;
}

void encode_ptt(int index, char *text)
{
	put_number(text, commands[0].prefix, index);
}
