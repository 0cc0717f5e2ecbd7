// SPDX-License-Identifier: MIT
// Command sequences (-f): a text of command lines read into steps, every
// line checked before anything is sent.
//
// One line is a command word, one or more blanks, and the parameter: the
// rest of the line as it stands, CR before LF dropped. Only "other" takes
// blanks and words in it; any other command with a second word is a
// mistake, two commands on one line. Blank lines and
// lines whose first non-blank is "#" are skipped. "wait SECONDS" (at most
// 60) pauses the sequence.
#pragma once

#include <cstddef>

// Steps a sequence may hold, commands and pauses alike.
inline constexpr size_t SEQUENCE_MAX = 10000;
// The largest sequence text: SEQUENCE_MAX of the longest lines, with room
// for comments.
inline constexpr size_t SEQUENCE_BYTES = 16 << 20;
// The longest pause.
inline constexpr int WAIT_MAX_MS = 60000;

struct sequence_step {
	size_t line;       // counted from 1
	const char *word;  // NUL-terminated, within the text; nullptr for a pause
	const char *param; // likewise
	int wait_ms;       // the pause, when word is nullptr
};

struct rejection {
	size_t line; // counted from 1, within the text
	const char *reason;
};

// Reads the len bytes of text into steps (cap of them), cutting it into
// NUL-terminated words and parameters in place. Returns the number of
// steps, or -1 with *why naming the first line that the tool would not
// send as it stands.
long parse_sequence(char *text, size_t len, sequence_step *steps, size_t cap, rejection *why);

// Reads all of path ("-" for stdin) into buf (cap bytes). Returns the
// length, or -1 with errno set (EFBIG when it does not fit).
long read_sequence(const char *path, char *buf, size_t cap);
