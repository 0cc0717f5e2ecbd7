// SPDX-License-Identifier: MIT
// Modem lines: what a station asks of DTR, RTS and the hang-up on close,
// for interfaces that key the transmitter or reset the radio on them.
#pragma once

#include <cstddef>

// TIOCM_DTR and TIOCM_RTS bits to raise and to drop; hupcl is -1 to leave
// the hang-up on close as it is, 0 to clear it, 1 to set it.
struct modem_plan {
	int raise = 0;
	int drop = 0;
	int hupcl = -1;
};

// Reads a comma list of dtr, -dtr, rts, -rts, hupcl and -hupcl, in any
// case, into plan; a later item overrides an earlier one about the same
// line, and an empty text asks nothing. Returns 0, or -1 with *bad at the
// first unknown item (as long as strcspn(bad, ",") says) and plan as it
// was before.
int parse_modem_plan(const char *text, modem_plan *plan, const char **bad);

// Where the station's plan named an item that is not one.
struct modem_typo {
	const char *source = nullptr; // "-l" or "TARV_LINES"
	const char *item = nullptr;   // the first unknown item, to the next comma
};

// Reads the station's plan into plan: given (the -l text) when not
// nullptr, and TARV_LINES is then not even looked at, as -p replaces
// TARV_PORT; else TARV_LINES when it is set; else plan stays as it is.
// Returns 0, or -1 with *typo and plan as it was before.
int read_station_modem(const char *given, modem_plan *plan, modem_typo *typo);

// Writes the words for typo into text, NUL-terminated and cut to size, and
// returns their length, cut or not: "SOURCE: unknown item ..." and a
// newline, which the program puts after its name and ": ".
size_t modem_typo_words(const modem_typo &typo, char *text, size_t size);

// True when plan asks nothing at all: no line to raise or drop, and the
// hang-up on close left as it is.
bool modem_plan_empty(const modem_plan &plan);

// Carries out plan on the open line fd: the hang-up setting stays on the
// device like the others, the lines change at once. Every part is tried.
// Returns 0, or -1 with errno set by the first part that failed (ENOTTY on
// a pseudo-terminal, which has no modem lines).
int set_modem_lines(int fd, const modem_plan &plan);

// What set_up_modem did.
// MODEM_SET_BUT_HUPCL: the lines set, and a hang-up asked of a port that
// has none (a network port's far end keeps its own).
enum modem_outcome {
	MODEM_UNASKED,
	MODEM_SET,
	MODEM_SET_BUT_HUPCL,
	MODEM_NONE_ON_PTY,
	MODEM_FAILED
};

// Carries out plan on the port fd, the device's set_modem (port.h):
// MODEM_FAILED with errno set, but not on a pty, which is known to have no
// modem lines.
modem_outcome set_up_modem(int fd, const modem_plan &plan);

// True when fd is a pseudo-terminal's slave, which is known to have no
// modem lines: a station's plan for a real port means nothing there.
bool is_pseudo_terminal(int fd);
