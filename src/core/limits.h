// SPDX-License-Identifier: MIT
// The limits a station may set on the wait for an acknowledgement (ack.h)
// where its link to the radio is slower than a serial line: the silence
// that ends a reply and the cap on an exchange, given in seconds as text
// by an option or a variable. The tool and zeduvar-share read them alike.
#pragma once

#include <cstddef>

// The bounds a station may set, in milliseconds.
inline constexpr int SILENCE_MIN_MS = 50;
inline constexpr int SILENCE_MAX_MS = 10000;
inline constexpr int CAP_MIN_MS = 1000;
inline constexpr int CAP_MAX_MS = 60000;

// Seconds as text ("0.05", "10", ".5") in milliseconds, rounded to the
// nearest. Returns them, or -1 when text is no such number, or one out of
// min_ms to max_ms.
int limit_ms(const char *text, int min_ms, int max_ms);

// The words for a text that limit_ms refused, given by name (an option or
// a variable), into buf of size bytes: "--cap 90: not a number of seconds
// from 1 to 60", with no program name and no newline.
void limit_words(const char *name, const char *text, int min_ms, int max_ms, char *buf,
		 size_t size);
