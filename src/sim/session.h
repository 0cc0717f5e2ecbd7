// SPDX-License-Identifier: MIT
// One run of the simulator: signals, the command it serves, and serving
// until the command or a signal ends it.
#pragma once

#include <csignal>
#include <sys/types.h>

// Blocks SIGCHLD and the signals that end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), which set then holds. Returns a descriptor that becomes
// readable when one of the latter arrives, with *child_fd one for SIGCHLD;
// or -1 with errno set and nothing left open.
int open_signals(sigset_t *set, int *child_fd);

// Starts argv with the signals in blocked unblocked again, without the
// TARV_PORT it inherited, and with TARV_PORT set to port or ZEDUVAR_SIM_TCP
// to address, whichever is not nullptr. A command that cannot be run ends
// its child with status 127 after a message.
pid_t start_command(char *const argv[], const char *port, const char *address,
		    const sigset_t *blocked);

// Serves the pty master, or one connection on listen_fd after another,
// until the command pid exits (returns its status as a shell gives it) or,
// with pid 0, until a signal that ends a run (returns 0). Such a signal
// while a command runs is passed on to it, and serving goes on until it
// exits. Returns 1 when the pty fails.
int serve_session(int master, int listen_fd, int stop_fd, int child_fd, pid_t pid);
