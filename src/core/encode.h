// SPDX-License-Identifier: MIT
// Command encoding: a command word and its parameter become one line of the
// transceiver's protocol, without the CR LF that goes with it on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a command text and its NUL; longer texts are cut to fit.
inline constexpr size_t COMMAND_TEXT_SIZE = 1000;

// Parameter words; a word's index is the value the transceiver receives.
// Each table ends with nullptr.
extern const char *const ptt_words[];
extern const char *const mode_words[];
extern const char *const gain_words[];
extern const char *const power_words[];

// Returns the index of the first word of table equal to param, ignoring
// ASCII case, or -1 when there is none.
int lookup_word(const char *param, const char *const table[]);

// Returns the whole hertz of mhz, computed in single precision and truncated
// toward zero; INT32_MIN when that does not fit an int32_t or mhz is NaN.
int32_t mhz_to_hz(float mhz);

// Fills text (COMMAND_TEXT_SIZE bytes) with the command text for the command
// word and param. Returns 0, or -1 when word is not a command word or param
// is not one it accepts; text is then unspecified.
int encode_command(const char *word, const char *param, char *text);

// Whether word is one of the command table's words, in any case.
bool is_command_word(const char *word);

// Fills text (COMMAND_TEXT_SIZE bytes) with the command text of "ptt" and
// ptt_words[index] (0 or 1), as encode_command makes it, without looking
// the word and the parameter up: ptt.h's rule asks for it in every run.
void encode_ptt(int index, char *text);
