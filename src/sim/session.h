// SPDX-License-Identifier: MIT
// One run of the simulator: its signals, and serving until the command or
// a signal ends it.
//
// The command runs as a job of its own (sim/job.h): in a process group
// apart from the simulator's, which holds the controlling terminal while
// the simulator's group is the terminal's foreground group. So a signal
// from the terminal (its interrupt, quit or suspend key) reaches the
// command alone and the simulator never sees it, and a signal to the
// simulator or to its group, as a plain kill, a shell's kill of the job
// or GNU timeout sends it, reaches the simulator alone, which passes it
// on to the command's group once. Either way the command gets one.
#pragma once

#include <csignal>
#include <sys/types.h>

// Blocks SIGCHLD, the signals that end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), SIGTTIN and SIGTTOU, and SIGCONT (taken when a stop is
// followed), which set then holds. Returns a descriptor that becomes
// readable when SIGCHLD or an ending signal arrives, or -1 with errno set
// and nothing left open. The simulator never stops for the terminal: it
// moves the terminal's foreground and writes its log from the background,
// and a pager in its pipeline that reads the terminal stops alone.
int open_signals(sigset_t *set);

struct sim_state;

// Serves the pty master, or one connection on listen_fd after another,
// with the line and the transceiver in s, until the command pid exits,
// whatever the simulator is doing on the line then, and returns its status
// as a shell gives it; with pid 0, until a signal that ends a run, and
// returns 0. Such a signal while a command runs is passed on to it, each
// signal once, and serving goes on until it exits; what it wrote last is
// still logged. Returns 1 when the pty fails.
int serve_session(sim_state &s, int master, int listen_fd, int wake_fd, pid_t pid);
