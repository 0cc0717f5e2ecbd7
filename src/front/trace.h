// SPDX-License-Identifier: MIT
// The reply trace (-t): every byte read from the transceiver, on stdout.
//
// Into a pipe or file the bytes are kept here and written once the port is
// let go, so that a reader who reads late costs the radio nothing; a
// terminal gets them as they come. Either way, while the port is held,
// stdout is written by the rule of common/out.h: a reader that stops
// reading loses bytes, the radio never waits for it.
#pragma once

#include <cstddef>

// Room for what 10 s of a 9600 baud line can bring; past that the trace is
// written as it comes.
inline constexpr size_t TRACE_HELD = 9600;

// Adds one byte read from the port to the trace.
void trace_byte(unsigned char byte);

// Writes out what trace_byte holds back. Called once the port is let go,
// so it waits for the reader as long as it must.
void flush_trace();
