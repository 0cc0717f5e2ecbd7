// SPDX-License-Identifier: MIT
// Serial line set-up: put the line of an open port into the raw 8N1 state
// the command exchange relies on. The settings are never restored.
#pragma once

#include <termios.h>

// Edits t for a raw line at speed with parity_bits or-ed into the control
// flags: 8 data bits, one stop bit, no flow control, receiver on, modem
// lines ignored, no input translation, no line editing, no output
// processing, VMIN 0 and VTIME 1. Every other setting is kept.
void set_line(struct termios *t, speed_t speed, tcflag_t parity_bits);

// Applies set_line to the line on fd. Returns 0, or -1 after a message on
// stderr. Kept on purpose: the messages of this file ("%Error 25 from
// tcgetattr" with its newline, "error 25 from tcsetattr" and the others
// without one, the typo "tggetattr") stay exactly as they were, since
// scripts match them.
int configure_line(int fd, speed_t speed, tcflag_t parity_bits);

// Makes reads on fd return after at most 0.5 s: VTIME 5, and VMIN 1 when
// wait_for_byte is not 0, else 0. Failures are reported on stderr only.
// The exchange keeps its own limits with ppoll and does not rely on this.
// Kept on purpose: it is the setting the line has always been left with.
void set_read_timeout(int fd, int wait_for_byte);

// Sets up the line on fd as every run does: configure_line at 9600 8N1,
// then set_read_timeout with reads that do not wait for a byte. Both are
// tried. Returns 0, or -1 when configure_line failed (after its messages).
int set_up_line(int fd);
