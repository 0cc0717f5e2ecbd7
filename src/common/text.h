// SPDX-License-Identifier: MIT
// Small text helpers for the rooms that avoid the C library's string
// functions: in a dynamically linked run, the first call of each costs
// more than the work it does.
#pragma once

#include <cstddef>

// Whether a and b are the same text, byte for byte.
inline bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b)
		a++, b++;
	return *a == *b;
}

// Whether the len bytes of text begin with prefix.
inline bool starts_with(const char *text, size_t len, const char *prefix)
{
	for (size_t i = 0; prefix[i] != '\0'; i++)
		if (i == len || text[i] != prefix[i])
			return false;
	return true;
}

// Appends s to *out, whose last usable byte is end; false when it does not
// fit. *out is left at the NUL.
inline bool append_text(char **out, const char *end, const char *s)
{
	char *o = *out;
	for (; *s != '\0'; s++) {
		if (o == end)
			return false;
		*o++ = *s;
	}
	*o = '\0';
	*out = o;
	return true;
}
