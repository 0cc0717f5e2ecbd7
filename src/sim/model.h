// SPDX-License-Identifier: MIT
// The simulated transceiver: what it accepts, the state it keeps, and what
// it answers. It knows command lines, not ports or time.
#pragma once

#include <cstddef>
#include <cstdint>

struct rig {
	// State, changed by accepted commands.
	int ptt = 0;
	int mode = 0;
	int gain = 0;
	int power = 0;
	int64_t hz = 14200000;
	// Frequencies it accepts, in hertz.
	int64_t lo = 1;
	int64_t hi = 2147483647;
};

// What the transceiver says before "OK\r\n" to "AL~WHO".
inline constexpr char RIG_IDENT[] = "ZEDUVAR-SIM " ZEDUVAR_VERSION;

// Largest answer: the identification line and the acknowledgement.
inline constexpr size_t ANSWER_MAX = sizeof RIG_IDENT + 8;

// Takes one received line of len bytes, with its CR LF, and returns how many
// bytes of answer it wrote to answer (ANSWER_MAX bytes): the acknowledgement
// when the command was accepted and applied to r, 0 when it was not.
size_t answer_line(rig &r, const char *line, size_t len, char *answer);

// Largest state line.
inline constexpr size_t STATE_MAX = 128;

// Writes r's state to out (STATE_MAX bytes) as the line the simulator ends
// its log with, with its LF, in the words an operator uses: "state: freq
// 14.200000 MHz (14200000 Hz), mode usb, ptt off, gain 0, power high".
// Returns its length.
size_t format_state(const rig &r, char *out);
