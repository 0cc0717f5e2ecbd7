// SPDX-License-Identifier: MIT
// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGALRM, SIGUSR1, SIGUSR2), received as a descriptor so that every wait
// can watch for them without a race.
#pragma once

// Blocks the stop signals and returns a descriptor that becomes readable
// when one arrives. A signal ignored when the program started (nohup, a
// shell's background job) stays ignored and is left out. Returns -1 with
// errno set and the signals as they were when it cannot.
int open_stops();

// The stop signal that arrived on fd, taken off it; 0 when none has.
int take_stop(int fd);

// The signal's name without "SIG" ("INT"), for messages.
const char *signal_name(int sig);

// While a port is held, the terminal's suspend key (SIGTSTP) and a
// background job's reads and writes of the terminal (SIGTTIN, SIGTTOU, as
// with "stty tostop") do not stop the run: a stopped run would hold the
// port, and perhaps a keyed transmitter, for as long as nobody continues
// it. The run goes on to its end, within its caps. free_job_stops puts the
// dispositions back as they were.
void hold_job_stops();
void free_job_stops();
