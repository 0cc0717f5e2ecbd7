// SPDX-License-Identifier: MIT
// The reply trace (-t): every byte read from the transceiver, on stdout.
//
// Into a pipe that nobody reads, a live trace would block the run while it
// holds the port and its lock. So the bytes are kept here and written once
// the port is closed; a terminal gets them as they come.
#pragma once

#include <cstddef>

// Room for what 10 s of a 9600 baud line can bring; past that the trace is
// written as it comes.
inline constexpr size_t TRACE_HELD = 9600;

// Adds one byte read from the port to the trace.
void trace_byte(unsigned char byte);

// Writes out what trace_byte holds back. Called once the port is closed.
void flush_trace();
