// SPDX-License-Identifier: MIT
// The PTT effect of a command text.
#include "core/ptt.h"

#include "core/encode.h"

namespace {

char ptt_texts[2][COMMAND_TEXT_SIZE]; // off, on; empty until first asked

// The texts of "ptt off" and "ptt on", encoded once, when first needed.
void know_ptt_texts()
{
	if (ptt_texts[0][0] != '\0')
		return;
	encode_ptt(0, ptt_texts[0]);
	encode_ptt(1, ptt_texts[1]);
}

// Whether the bytes from..to are exactly want. A plain loop: in a
// dynamically linked run, the first call of a C library function costs
// more than the comparison.
bool piece_is(const char *from, const char *to, const char *want)
{
	for (; from < to; from++, want++)
		if (*want == '\0' || *from != *want)
			return false;
	return *want == '\0';
}

} // namespace

// The transceiver reads lines off the wire: each ends at LF and counts when
// CR comes before it, and the exchange ends the text's last line with CR
// LF. A text of several lines ("other" allows it) does what its lines do.
// A keying is never missed, so any piece between CRs and LFs that is the
// keying text keys; only a whole line releases, and only a text that keys
// nowhere.
ptt_effect ptt_effect_of(const char *text)
{
	know_ptt_texts();
	bool releases = false;
	const char *line = text;
	for (const char *p = text;; p++) {
		if (*p != '\0' && *p != '\r' && *p != '\n')
			continue;
		if (piece_is(line, p, ptt_texts[1]))
			return PTT_KEYS;
		bool whole = *p == '\0' || (p[0] == '\r' && p[1] == '\n');
		releases |= whole && piece_is(line, p, ptt_texts[0]);
		if (*p == '\0')
			return releases ? PTT_RELEASES : PTT_NONE;
		line = p + 1;
	}
}

const char *ptt_release_text()
{
	know_ptt_texts();
	return ptt_texts[0];
}
