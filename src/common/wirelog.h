// SPDX-License-Identifier: MIT
// The wire log: one line on stderr for each burst of bytes a line carried,
// stamped with when it was on the wire. The simulator logs its line with
// it, and zeduvar-share each transaction, with the client's name.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes to out (cap bytes, NUL-terminated) the bytes as the log shows them:
// CR as \r, LF as \n, backslash as \\, other control and high bytes as \xNN.
// Returns the length written; what does not fit is left out.
size_t escape_bytes(const char *bytes, size_t n, char *out, size_t cap);

// Starts the log's clock; times in the log count from here.
void start_log();

// The most bytes one log line shows; a caller logs more in pieces.
inline constexpr size_t LOG_PIECE = 4096;

// Logs one line: the time at, the direction ("->" to the transceiver, "<-"
// from it) and the bytes, escaped. Each line is one write, so lines from
// several writers never mix; it is written by the rule of common/out.h.
void log_bytes(int64_t at, const char *direction, const char *bytes, size_t n);

// The same with who, a name of at most LOG_NAME bytes, between the time
// and the direction.
inline constexpr size_t LOG_NAME = 4096;
void log_named(int64_t at, const char *who, const char *direction, const char *bytes, size_t n);
