// SPDX-License-Identifier: MIT
// zeduvar-share's command line, read into a plain struct before anything
// is opened.
#pragma once

#include "common/clock.h"
#include "core/ack.h"
#include "serial/modem.h"
#include "share/cuse.h"

#include <cstdint>

inline constexpr int PTYS_MAX = 32;
inline constexpr int LISTENS_MAX = 8;

// One --listen: where, and what its connections are.
struct listen_item {
	const char *host = nullptr; // nullptr: the loopback addresses
	const char *port;           // a number, 0 for any free one
	bool rfc2217 = false;       // answers the COM-PORT option of telnet
	bool release = false;
};

struct share_options {
	const char *port = nullptr; // -p, else TARV_PORT, else /dev/ttyUSB0
	modem_plan modem;           // -l, else TARV_LINES
	const char *links[PTYS_MAX] = {};
	bool release[PTYS_MAX] = {};
	int count = 0;
	listen_item listens[LISTENS_MAX] = {};
	int listen_count = 0;
	tty_wish ttys[TTYS_MAX] = {}; // --tty, which count as ptys towards PTYS_MAX
	int tty_count = 0;
	int64_t max_tx_ns = 0;              // --max-tx, 0 when not given
	int64_t quiet_ns = 100 * NS_PER_MS; // --quiet-open
	int ptt_line = 0;                   // --ptt rts or dtr; 0 for cat
	// --silence and --cap, else TARV_SILENCE and TARV_CAP, as the tool
	// reads them: every transaction's limits, and its guardian's release's.
	int silence_ms = SILENCE_MS;
	int cap_ms = DEADLINE_MS;
};

// What read_options found.
inline constexpr int OPTIONS_RUN = 0;
inline constexpr int OPTIONS_DONE = 1;   // --help or --version printed
inline constexpr int OPTIONS_USAGE = -1; // a usage error, said on stderr

// Reads argv into o, the environment for the defaults. Each --pty's and
// --listen's ",OPTIONS" is cut off in place, and --listen's HOST from its
// PORT.
int read_options(int argc, char *argv[], share_options *o);
