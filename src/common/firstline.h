// SPDX-License-Identifier: MIT
// The first line of a small file that the kernel writes (/proc, /sys).
#pragma once

#include <cstddef>

// Reads the first line of the file at path into text, without its
// newline, at most size - 1 bytes of it. Returns true, or false when the
// file cannot be read; nothing is left open.
bool read_first_line(const char *path, char *text, size_t size);
