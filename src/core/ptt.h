// SPDX-License-Identifier: MIT
// The transmitter's rule: what a command text does to it. The texts are the
// command table's own (encode.h), so whoever follows PTT (a sequence,
// zeduvar-share) agrees with what the encoder sends, "other" texts
// included.
#pragma once

// What a command text does to the transmitter.
enum ptt_effect { PTT_NONE, PTT_KEYS, PTT_RELEASES };
ptt_effect ptt_effect_of(const char *text);

// What a text that was sent did to the transmitter: a keying text keys it
// once it is all on the line, whatever the answer, since the radio acts on
// a whole line and its answer may come late or never; a release releases
// it only when acknowledged. written: the text is all on the line; acked:
// its acknowledgement was read.
enum ptt_change { PTT_KEPT, PTT_KEYED, PTT_RELEASED };
constexpr ptt_change ptt_change_of(ptt_effect effect, bool written, bool acked)
{
	if (effect == PTT_KEYS && written)
		return PTT_KEYED;
	if (effect == PTT_RELEASES && acked)
		return PTT_RELEASED;
	return PTT_KEPT;
}

// The command text that releases the transmitter ("ptt off").
const char *ptt_release_text();
