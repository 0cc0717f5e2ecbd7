// SPDX-License-Identifier: MIT
// The command table and its encoders.
#include "front/encode.h"

#include <cstdio>
#include <cstring>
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

int encode_word(const command &c, const char *param, char *text)
{
	int index = lookup_word(param, c.words);
	if (index < 0)
		return -1;
	snprintf(text, COMMAND_TEXT_SIZE, "%s%d", c.prefix, index);
	return 0;
}

// The pass-through: the parameter goes out as it is, cut to fit.
int encode_other(const command &, const char *param, char *text)
{
	snprintf(text, COMMAND_TEXT_SIZE, "%s", param);
	return 0;
}

int encode_fixed(const command &c, const char *, char *text)
{
	snprintf(text, COMMAND_TEXT_SIZE, "%s", c.prefix);
	return 0;
}

int encode_freq(const command &c, const char *param, char *text)
{
	// What sscanf accepts, and its rounding straight to float, is the
	// contract with existing scripts: "14.2MHz" and " 14.2" both work.
	float mhz;
	if (sscanf(param, "%f", &mhz) != 1) // NOLINT(cert-err34-c)
		return -1;
	snprintf(text, COMMAND_TEXT_SIZE, "%s%d", c.prefix, static_cast<int>(mhz_to_hz(mhz)));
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

namespace {

char ptt_texts[2][COMMAND_TEXT_SIZE]; // off, on; empty until first asked

void know_ptt_texts()
{
	if (ptt_texts[0][0] != '\0')
		return;
	encode_command("ptt", "off", ptt_texts[0]);
	encode_command("ptt", "on", ptt_texts[1]);
}

} // namespace

ptt_effect ptt_effect_of(const char *text)
{
	know_ptt_texts();
	if (strcmp(text, ptt_texts[1]) == 0)
		return PTT_KEYS;
	if (strcmp(text, ptt_texts[0]) == 0)
		return PTT_RELEASES;
	return PTT_NONE;
}

const char *ptt_release_text()
{
	know_ptt_texts();
	return ptt_texts[0];
}
