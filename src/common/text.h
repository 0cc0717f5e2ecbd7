// SPDX-License-Identifier: MIT
// Small text helpers for the rooms that avoid the C library's string
// functions: in a dynamically linked run, the first call of each costs
// more than the work it does.
#pragma once

// Whether a and b are the same text, byte for byte.
inline bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b)
		a++, b++;
	return *a == *b;
}
