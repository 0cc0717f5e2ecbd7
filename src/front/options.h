// SPDX-License-Identifier: MIT
// The command line: options read into one plain record before the run acts
// on any of them.
#pragma once

// What the options ask, beyond the report flags, which they set in
// report_flags as they go (their order matters: see -q, -r and -t).
struct run_options {
	const char *path = nullptr;     // -p, else TARV_PORT, else /dev/ttyUSB0
	const char *sequence = nullptr; // -f, or nullptr for a single command
	const char *modem = nullptr;    // -l, or nullptr for TARV_LINES
	bool wire_log = false;          // -d
	bool ports = false;             // --ports
	int errors = 0;                 // options the scanner rejected
	int first_argument = 0;         // index in argv of the first one left
};

// Reads argv's options into *o and report_flags. --help and -v (--version)
// print their text on stdout and end the run with STATUS_OK there and then,
// as the scanner meets them.
void read_options(int argc, char *argv[], run_options *o);
