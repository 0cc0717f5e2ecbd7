// SPDX-License-Identifier: MIT
// The transmitter's rule: what a command text does to it. The texts are the
// command table's own (encode.h), so whoever follows PTT (a sequence,
// zeduvar-share) agrees with what the encoder sends, "other" texts
// included.
#pragma once

// What a command text does to the transmitter.
enum ptt_effect { PTT_NONE, PTT_KEYS, PTT_RELEASES };
ptt_effect ptt_effect_of(const char *text);

// The command text that releases the transmitter ("ptt off").
const char *ptt_release_text();
