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
	const char *silence = nullptr;  // --silence, else TARV_SILENCE, else nullptr
	const char *cap = nullptr;      // --cap, else TARV_CAP, else nullptr
	// Which of the two gave each, for a message.
	const char *silence_from = "TARV_SILENCE";
	const char *cap_from = "TARV_CAP";
	bool wire_log = false;  // -d
	bool ports = false;     // --ports
	int errors = 0;         // options the scanner rejected
	int first_argument = 0; // index in argv of the first one left
};

// What read_options found.
inline constexpr int OPTIONS_RUN = 0;
inline constexpr int OPTIONS_DONE = 1; // --help or --version printed

// Reads the station's variables from envp, main's third argument, then
// argv's options into *o and report_flags. --help and -v (--version)
// print their text on stdout, flushed, as the scanner meets them, and the
// scan stops there with OPTIONS_DONE: the run then ends with STATUS_OK.
int read_options(int argc, char *argv[], char *envp[], run_options *o);
