// SPDX-License-Identifier: MIT
// The signals that would end a run, received as a descriptor so that every
// wait can watch for them without a race, and the run ends as it chooses:
// released, with its lock files gone, and saying why.
#pragma once

// A write to a reader that went away (SIGPIPE) or past the file size limit
// (SIGXFSZ, "ulimit -f") fails as any write error does, instead of ending
// the process. Call it first thing.
void ignore_write_signals();

// For a process forked to outlive the program's signals (the guardian,
// the log's writer): ignores every signal that can be ignored, and
// unblocks them all, so that nothing the terminal or a supervisor sends
// to the group ends it or waits in it.
void ignore_every_signal();

// Blocks every signal whose default action ends the process but SIGKILL
// and SIGSTOP (the terminal's, the timers', the users', the real-time ones,
// and those that tell of a fault when another process sends them), and
// returns a descriptor that becomes readable when one arrives. A signal
// ignored when the program started (nohup, a shell's background job) stays
// ignored and is left out. A fault of the program's own still ends it: the
// kernel does not hold back a signal it raises for one. Returns -1 with
// errno set and the signals as they were when it cannot.
int open_stops();

// Takes off fd every stop signal not yet taken, closes it and unblocks
// what open_stops blocked: from here on those signals have their usual
// effect.
void close_stops(int fd);

// The stop signal that arrived on fd, taken off it; 0 when none has.
int next_stop(int fd);

// The signal's name without "SIG" ("INT", "RTMIN+3"), for messages.
const char *signal_name(int sig);

// While a port is held, the terminal's suspend key (SIGTSTP) and a
// background job's reads and writes of the terminal (SIGTTIN, SIGTTOU, as
// with "stty tostop") do not stop the run: a stopped run would hold the
// port, and perhaps a keyed transmitter, for as long as nobody continues
// it. The run goes on to its end, within its caps. free_job_stops puts the
// dispositions back as they were.
void hold_job_stops();
void free_job_stops();
