// SPDX-License-Identifier: MIT
// The wire log (-d): every byte both ways, on stderr, in the simulator's
// log format, so that the tool's view and the simulator's of one run read
// side by side; the steps that set up the port come as comment lines.
//
// Bytes are gathered into one line per burst: what one command wrote, and
// what the transceiver sent without a pause of more than a few character
// times. Each line is stamped with when its last byte was written or read.
// Like every message while the port is held, it never holds the port.
#pragma once

#include <cstddef>

// Starts the log's clock and the log: nothing is logged before.
void start_wire_log();

// Logs a comment line, "# " and text, when the log is on.
void wire_note(const char *format, ...) // NOLINT(cert-dcl50-cpp)
	__attribute__((format(printf, 1, 2)));

// Bytes the line took, and one byte read from it: kept for the log once it
// is on, dropped before.
void wire_wrote(const char *bytes, size_t n);
void wire_read(unsigned char byte);

// Ends the burst in hand: the exchange is over.
void wire_flush();
