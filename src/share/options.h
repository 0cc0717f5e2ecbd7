// SPDX-License-Identifier: MIT
// zeduvar-share's command line, read into a plain struct before anything
// is opened.
#pragma once

#include "common/clock.h"
#include "serial/modem.h"
#include "share/cuse.h"
#include "share/route.h"

#include <cstdint>

struct share_options {
	const char *port = nullptr; // -p, else TARV_PORT, else /dev/ttyUSB0
	modem_plan lines;           // -l, else TARV_LINES
	const char *links[CLIENTS_MAX] = {};
	bool release[CLIENTS_MAX] = {};
	int count = 0;
	tty_wish ttys[TTYS_MAX] = {}; // --tty
	int tty_count = 0;
	int64_t max_tx_ns = 0;              // --max-tx, 0 when not given
	int64_t quiet_ns = 100 * NS_PER_MS; // --quiet-open
	int ptt_line = 0;                   // --ptt rts or dtr; 0 for cat
};

// What read_options found.
inline constexpr int OPTIONS_RUN = 0;
inline constexpr int OPTIONS_DONE = 1;   // --help or --version printed
inline constexpr int OPTIONS_USAGE = -1; // a usage error, said on stderr

// Reads argv into o, the environment for the defaults. Each --pty's
// ",OPTIONS" is cut off its PATH in place.
int read_options(int argc, char *argv[], share_options *o);
