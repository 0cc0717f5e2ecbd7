// SPDX-License-Identifier: MIT
// Modem lines: what a station asks of DTR, RTS and the hang-up on close,
// for interfaces that key the transmitter or reset the radio on them.
#pragma once

#include <cstddef>

// TIOCM_DTR and TIOCM_RTS bits to raise and to drop; hupcl is -1 to leave
// the hang-up on close as it is, 0 to clear it, 1 to set it.
struct line_plan {
	int raise = 0;
	int drop = 0;
	int hupcl = -1;
};

// Reads a comma list of dtr, -dtr, rts, -rts, hupcl and -hupcl, in any
// case, into plan; a later item overrides an earlier one about the same
// line, and an empty text asks nothing. Returns 0, or -1 with *bad at the
// first unknown item (as long as strcspn(bad, ",") says) and plan as it
// was before.
int parse_lines(const char *text, line_plan *plan, const char **bad);

// True when plan asks anything at all.
bool plan_empty(const line_plan &plan);

// Carries out plan on the open line fd: the hang-up setting stays on the
// device like the others, the lines change at once. Every part is tried.
// Returns 0, or -1 with errno set by the first part that failed (ENOTTY on
// a pseudo-terminal, which has no modem lines).
int set_modem_lines(int fd, const line_plan &plan);

// True when fd is a pseudo-terminal's slave, which is known to have no
// modem lines: a station's plan for a real port means nothing there.
bool is_pseudo_terminal(int fd);
