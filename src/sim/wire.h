// SPDX-License-Identifier: MIT
// The simulated line's clock and the wire log.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all n bytes to fd, going on after a signal; stops at an error.
void write_all(int fd, const char *bytes, size_t n);

// Monotonic time in nanoseconds, and a sleep to such a time.
int64_t now_ns();
void sleep_until(int64_t ns);

// Writes to out (cap bytes, NUL-terminated) the bytes as the log shows them:
// CR as \r, LF as \n, backslash as \\, other control and high bytes as \xNN.
// Returns the length written; what does not fit is left out.
size_t escape_bytes(const char *bytes, size_t n, char *out, size_t cap);

// Starts the log's clock; times in the log count from here.
void start_log();

// Logs one line: the time at, the direction ("->" to the transceiver, "<-"
// from it) and the bytes, escaped. Each line is one write, so lines from
// several writers never mix.
void log_bytes(int64_t at, const char *direction, const char *bytes, size_t n);
