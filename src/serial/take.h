// SPDX-License-Identifier: MIT
// Taking the port for a run: the one sequence both programs follow to
// open, hold and set up the radio's port, whatever its kind (port.h).
#pragma once

#include "serial/fault.h"
#include "serial/modem.h"
#include "serial/port.h"

// What a program adds to the taking of its port.
struct take_hooks {
	int stop_fd = -1; // ends the wait for another holder early; none when -1
	// Handed the port once it is open and held, before anything is set up
	// on it.
	void (*opened)(const port &p) = nullptr;
	// Told each step done, in words for a log.
	void (*note)(const char *what) = nullptr;
	// Handed each failure of the set-up as it fails; the run goes on.
	fault_hook fault = nullptr;
};

// Opens and holds the port that text names, of the kind it names, then
// keeps the job stops off (hold_job_stops), carries out plan on the modem
// lines first, so that an interface keyed by DTR or RTS is released as
// soon as it can be, and sets the port up (port_kind's set_up). A failing
// set-up is handed to hooks.fault (PORT_MODEM_UNSET, or the set-up's own)
// and the port kept: /dev/null and odd devices have always carried the
// command. Returns 0 with *p the port, or -1 with errno set, *why saying
// which step of the open failed, and nothing left open.
int take_port(const char *text, const modem_plan &plan, const take_hooks &hooks, port *p,
	      port_fault *why);
