// SPDX-License-Identifier: MIT
// A program run as a shell at a terminal runs a job: the leader of a new
// session whose controlling terminal is a fresh pty, in the terminal's
// foreground process group. The test plays the terminal: what it types
// reaches the program as keystrokes do, so the interrupt key becomes a
// signal the kernel sends to the whole foreground group.
#pragma once

#include "spawn.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The keys a fresh terminal turns into signals to its foreground group.
inline const std::string INTERRUPT_KEY = "\x03"; // SIGINT
inline const std::string QUIT_KEY = "\x1c";      // SIGQUIT
inline const std::string SUSPEND_KEY = "\x1a";   // SIGTSTP

// Starts argv as start_program does (how.terminal is set here), on a new
// pty with the kernel's default settings, echo and signal keys on. Its
// stdin is the terminal unless how.input_file says otherwise; its stdout
// and stderr stay pipes, collected by finish_program, which closes the
// terminal once the program has exited. Returns a program with pid -1
// when the pty cannot be made.
program start_on_terminal(const std::vector<std::string> &argv,
			  const std::vector<std::string> &env = {}, launch how = {});

// Types keys on the terminal, INTERRUPT_KEY for one. Returns false when
// they could not all be written.
bool type_keys(const program &p, const std::string &keys);

// Sends sig to the program's process group, as a shell sends it to a job
// or `kill -- -PGID` does. Whichever group holds the terminal by then is
// not asked. Returns kill's result.
int signal_group(const program &p, int sig);

// The terminal's foreground process group now, or -1.
pid_t foreground_group(const program &p);

// Reads what was written to the terminal, the echo of typed keys
// included, until it holds text or timeout_s pass. Returns what it read.
std::string read_terminal(program &p, const std::string &text, double timeout_s = 5);
