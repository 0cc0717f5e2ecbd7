// SPDX-License-Identifier: MIT
// Playing commands on the open port, under the lock taken when it was
// opened, and never leaving the transmitter keyed.
//
// The transmitter counts as keyed from the moment a "ptt on" is written,
// acknowledged or not, until a "ptt off" is acknowledged: an answer that
// comes late keys it all the same. A run that ends keyed by a failure or a
// stop signal first sends "ptt off" and says so on stderr; a run that was
// asked to key it and succeeded leaves it keyed, as asked. Whatever else
// ends a run once it has keyed, the guardian (serial/guard.h) that it
// starts before its first keying text releases the transmitter; a run
// that cannot start one does not send that text.
#pragma once

#include "front/sequence.h"

#include <cstddef>

// From here on the stop signals of common/stops.h (each unless it was
// ignored when the program started) stop the run: the wait in hand ends at
// once, the run ends with STATUS_FAILED, and a keyed transmitter is
// released first. Further signals cut short only the wait for that
// release's answer, never its writing. Stdout and stderr are held
// (common/out.h) from here on, so that no write keeps the run deaf to
// them. Returns 0, or -1 when the signals cannot be received so.
int catch_stops();

// The stop signals have their usual effect again; those that came and
// were not taken are dropped, as the run ends anyway.
void free_stops();

// The descriptor that catch_stops watches, -1 before it; waits that the
// run may cut short (the lock's) watch it too.
int stop_descriptor();

// Sends text, the single command, on run_port. Returns 0 when it was
// acknowledged and no stop signal came, else 1.
int play_command(const char *text);

// Sends the count steps on run_port in order, each command with its own
// wait for the acknowledgement, and stops at the first that is not
// acknowledged or at a stop signal, naming the line (name is the
// sequence's file name). Returns 0 when every command was acknowledged
// and no stop signal came, else 1.
int play_sequence(const char *name, const sequence_step *steps, size_t count);
