// SPDX-License-Identifier: MIT
// Serial port: the one way the tool takes a port and the one way it lets
// go of it. Setting up the line is line.h's.
#pragma once

#include "serial/modem.h"

// Opens path for reading and writing without making it the controlling
// terminal and without waiting for carrier, and takes it for the run: an
// exclusive flock, and UUCP lock files under every name of the device
// (lockfile.h), which close_port removes. Another holder is waited for,
// 2 s at most in all: a live process's lock file without opening the port
// at all; a flock with the port open, its modem lines put back to plan at
// once (the open raised DTR and RTS on a port someone else is using); an
// exclusive holder's EBUSY by opening again. The descriptor returned
// blocks as usual. A regular file is refused untouched. Returns -1 after
// writing "Can't open serial port ..." to stderr (ENOTTY's text for a
// regular file, EBUSY's when the port stayed held, then "held by NAME (pid
// N)" on a line of its own where the holder is known).
int open_port(const char *path, const line_plan &plan);

// Lets go of a port that open_port opened: its lock files are removed,
// what the line has not taken yet is discarded, and the descriptor is
// closed, which releases the flock. No driver's closing wait (30 s on
// cdc_acm) can hold the run past its caps: the close waits at most about
// 0.1 s for what the driver still holds. Meanwhile SIGALRM is caught and
// unblocked and ITIMER_REAL runs; afterwards the timer is off, the
// signal's action and mask as they were.
void close_port(int fd);
