// SPDX-License-Identifier: MIT
// The simulator's command line, read into one plain record before the run
// acts on any of it.
#pragma once

#include "sim/model.h"
#include "sim/serve.h"

// What the command line asks for.
struct sim_args {
	sim_options options;
	rig radio;                      // the range it accepts; the rest as a transceiver starts
	const char *link = nullptr;     // --link, a symlink to make to the pty
	const char *tcp = nullptr;      // --tcp, the address to listen on (--rfc2217 in options)
	char *const *command = nullptr; // after the options, or nullptr for a standing port
};

// What reading the command line comes to: a run, or a text to print.
enum reading { RUN, HELP, VERSION, BAD };

// Reads argv into *a, up to the first option that is --help, --version or
// wrong, which it returns; RUN when all were right. A wrong one is named
// on stderr with its value, and the way to the help.
reading read_args(int argc, char *argv[], sim_args *a);
