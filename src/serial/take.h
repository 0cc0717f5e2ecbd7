// SPDX-License-Identifier: MIT
// Taking the port for a run: the one sequence both programs follow to
// open, hold and set up the radio's port.
#pragma once

#include "serial/modem.h"

// What a program adds to the taking of its port.
struct take_hooks {
	int stop_fd = -1; // ends the wait for another holder early; none when -1
	// Handed the descriptor once the port is open and held, before anything
	// is set up on it.
	void (*opened)(int fd) = nullptr;
	// Told each step done, in words for a log.
	void (*note)(const char *what) = nullptr;
};

// Opens and locks path as open_port does (port.h), then keeps the job
// stops off (hold_job_stops), carries out plan on the modem lines first,
// so that an interface keyed by DTR or RTS is released as soon as it can
// be (set_up_modem), and sets the line up: 9600 8N1, raw, reads returning
// after 0.5 s. A failing set-up is told on stderr and the port kept:
// /dev/null and odd devices have always carried the command. Returns the
// descriptor, or what open_port returned: -1 after its message, or
// OPEN_STOPPED with nothing left open.
int take_port(const char *path, const modem_plan &plan, const take_hooks &hooks = {});
