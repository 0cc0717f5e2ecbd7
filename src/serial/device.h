// SPDX-License-Identifier: MIT
// The serial device, the one kind of port today (port.h): how it is
// taken and let go of. Setting up its line is line.h's, its modem lines
// modem.h's.
#pragma once

#include "serial/lockname.h"
#include "serial/modem.h"
#include "serial/port.h"

// The device's row of port operations.
extern const port_kind DEVICE_PORT;

// Opens path for reading and writing without making it the controlling
// terminal and without waiting for carrier, and takes it for the run: an
// exclusive flock, and UUCP lock files under every name of the device
// (lockfile.h), which close_device removes. Another holder is waited for,
// 2 s at most in all: a live process's lock file (or one still being
// written) without opening the port at all; a flock with the port open,
// its modem lines put back to plan at once (the open raised DTR and RTS on
// a port someone else is using); another program's exclusive use
// (TIOCEXCL) by opening again, root's open too, which passes it: found
// exclusive, the port is closed again at once, its lines put back as for a
// flock. The descriptor returned blocks as usual. A regular file is
// refused untouched. Returns -1 with errno set, *why saying what failed
// and nothing left open: PORT_CANNOT_OPEN (ENOTTY for a file that is no
// serial line), PORT_HELD with the holder where it is known when the port
// stayed held, PORT_OPEN_STOPPED once req.stop_fd (when not -1) became
// readable during the wait. The plan is req's.
int open_device(const char *path, const port_request &req, port_fault *why);

// The lock file names of the port that open_device last opened, and which of
// them this process made. For a process that keeps the port open after
// the one that opened it has gone: it relabels them to its own PID and
// removes them when it lets go (lockfile.h). close_device removes what is
// still this process's of them. A port of another kind has none.
lock_names *port_lock_names();

// Lets go of a port that open_device opened: what the driver still keeps is
// given the time it takes to send (at most 1 s), what is left then is
// discarded; its lock files are removed, and the descriptor is closed,
// which releases the flock. No driver's closing wait (30 s on cdc_acm) can
// hold the run past its caps: where the driver still keeps bytes, the
// close waits at most about 0.1 s for them, with SIGALRM caught and
// unblocked and ITIMER_REAL running meanwhile; afterwards the timer is
// off, the signal's action and mask as they were.
void close_device(int fd);
