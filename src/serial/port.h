// SPDX-License-Identifier: MIT
// Serial port: the one way the tool takes a port and the one way it lets
// go of it. Setting up the line is line.h's.
#pragma once

// Opens path for reading and writing without making it the controlling
// terminal and without waiting for carrier, and takes an exclusive flock on
// it, waiting at most 2 s for another holder (of the flock, or of a UUCP
// lock file whose process lives: see lockfile.h); the descriptor returned
// blocks as usual, and closing it releases the lock. A regular file is
// refused untouched. Returns -1 after writing "Can't open serial port ..."
// to stderr (ENOTTY's text for a regular file, EBUSY's when the lock
// stayed held).
int open_port(const char *path);

// Lets go of a port that open_port opened: what the line has not taken yet
// is discarded first, and the descriptor is closed, which releases the
// flock. No driver's closing wait (30 s on cdc_acm) can hold the run past
// its caps: the close waits at most about 0.1 s for what the driver still
// holds. Meanwhile SIGALRM is caught and unblocked and ITIMER_REAL runs;
// afterwards the timer is off, the signal's action and mask as they were.
void close_port(int fd);
