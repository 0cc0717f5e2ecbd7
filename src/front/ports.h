// SPDX-License-Identifier: MIT
// zeduvar --ports: the machine's serial ports, for finding the radio's.
#pragma once

// Prints the serial ports (serial/ports.h) on stdout for a script to cut:
// a header line, then a line a port, its fields parted by tabs, "-" for
// one that is empty. With none, the header alone, and stderr says so.
// Returns the run's status: STATUS_OK, or STATUS_FAILED after a message
// when the kernel's list of ttys cannot be read or stdout does not take
// the list.
int print_ports();
