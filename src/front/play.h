// SPDX-License-Identifier: MIT
// Playing a checked sequence on the open port, under the lock taken when
// it was opened, so no other run lands between its commands.
#pragma once

#include "front/sequence.h"

#include <cstddef>

// From here on SIGINT, SIGTERM and SIGHUP stop the sequence before its next
// step (a pause ends at once); a second such signal ends the process at
// once with STATUS_FAILED.
void catch_stops();

// Sends the count steps on port_fd in order, each command with its own
// wait for the acknowledgement, and stops at the first that is not
// acknowledged or at a stop signal, naming the line on stderr (name is the
// sequence's file name). A transmitter that an acknowledged "ptt on" keyed
// is released then with one "ptt off", and stderr says so. Returns 0 when
// every command was acknowledged, else 1.
int play_sequence(const char *name, const sequence_step *steps, size_t count);
