// SPDX-License-Identifier: MIT
// The command the simulator serves, run as a job of its own: a process
// group apart from the simulator's, which holds the controlling terminal
// while the simulator's group is the terminal's foreground group. A signal
// from the terminal then reaches the command alone, and one sent to the
// simulator or its group reaches the simulator alone, which passes it on:
// either way the command gets it once.
#pragma once

#include <csignal>
#include <sys/types.h>

// Starts argv in a process group of its own, with the signals in blocked
// unblocked again, with TARV_PORT set to port (never the TARV_PORT it
// inherited), and ZEDUVAR_SIM_TCP to address unless that is nullptr.
// When the simulator's group is the foreground group of its controlling
// terminal, the command's group takes its place before the command runs; a
// shell with job control that starts the rest of a pipeline after that may
// give it back to the pipeline's group, which then keeps it.
// blocked must hold SIGTTOU and SIGCONT, blocked in the simulator. A
// command that cannot be run ends its child with status 127 after a
// message. Returns its pid, or -1 with errno set.
pid_t start_job(char *const argv[], const char *port, const char *address, const sigset_t *blocked);

// Passes sig on to the job's process group, unless it was passed on
// before: timeout, for one, sends the simulator the same signal twice. A
// job left stopped is continued after it, so that it can act on it.
void pass_on(int sig);

// Looks at what became of the job, after a SIGCHLD. A stop is followed:
// the terminal goes back to the simulator's group, which stops as the
// terminal's suspend key would stop it, so that the shell that runs it
// sees a stopped job. Once it is continued, the job has the terminal again
// if the simulator's group has it, and goes on; where nobody can continue
// the simulator (its group is orphaned) the stop is refused, and a job in
// the foreground goes on at once. Returns true once the job has exited,
// with *status as a shell gives it and the terminal back with the
// simulator's group.
bool job_ended(int *status);
