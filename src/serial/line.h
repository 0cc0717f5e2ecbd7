// SPDX-License-Identifier: MIT
// Serial line set-up: put the line of an open port into the raw 8N1 state
// the command exchange relies on. The settings are never restored.
#pragma once

#include "serial/fault.h"

#include <termios.h>

// Edits t for a raw line at speed with parity_bits or-ed into the control
// flags: 8 data bits, one stop bit, no flow control, receiver on, modem
// lines ignored, no input translation, no line editing, no output
// processing, VMIN 0 and VTIME 1. Every other setting is kept.
void set_line(struct termios *t, speed_t speed, tcflag_t parity_bits);

// Applies set_line to the line on fd. Returns 0, or -1 with errno set
// after handing told PORT_LINE_UNREAD or PORT_LINE_UNSET (fault.h).
int configure_line(int fd, speed_t speed, tcflag_t parity_bits, fault_hook told = nullptr);

// Makes reads on fd return after at most 0.5 s: VTIME 5, and VMIN 1 when
// wait_for_byte is not 0, else 0. Returns 0, or -1 with errno set after
// handing told PORT_TIMEOUT_UNREAD or PORT_TIMEOUT_UNSET. The exchange
// keeps its own limits with ppoll and does not rely on this. Kept on
// purpose: it is the setting the line has always been left with.
int set_read_timeout(int fd, int wait_for_byte, fault_hook told = nullptr);

// Sets up the line on fd as every run does, the device's set_up
// (port.h): configure_line at 9600 8N1, then set_read_timeout with reads
// that do not wait for a byte. Both are tried, each failure handed to
// told. Returns 0, or -1 when configure_line failed.
int set_up_line(int fd, fault_hook told);
