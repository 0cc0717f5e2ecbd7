// SPDX-License-Identifier: MIT
// Running a program under test and collecting what it leaves.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct program {
	pid_t pid = -1;
	int out = -1, err = -1; // read ends of its stdout and stderr
	double started = 0;
	size_t filler = 0; // bytes waiting in its stdout pipe, see launch
	int terminal = -1; // master of its controlling terminal, see terminal.h
};

// How start_program starts it, past argv and the environment.
struct launch {
	// Executed, looked up in PATH when it has no "/"; argv[0] when empty, so
	// that argv[0] can be a name of its own.
	std::string path;
	// env is the whole environment, not additions to the test's.
	bool whole_env = false;
	// Its stdin; /dev/null when empty.
	std::string input_file;
	// Bit n set: it starts with descriptor n (0, 1 or 2) closed.
	int closed_fds = 0;
	// As user nobody, when the tests run as root, a member of groups only.
	bool unprivileged = false;
	std::vector<gid_t> groups;
	// Its stdout is a pipe made as small as it can be and filled, so that
	// its first write blocks; filler says how much is in it.
	bool stdout_full = false;
	// A pty's slave: it leads a new session with it as the controlling
	// terminal, and reads it as stdin unless input_file says otherwise.
	// start_on_terminal sets it.
	int terminal = -1;
};

struct program_result {
	int status = -1; // exit status, 128 + signal, or -1 when it had to be killed
	std::string out, err;
	double seconds = 0;
};

// Starts argv[0] (a path) with argv, stdin from /dev/null, and the test's
// environment plus env ("NAME=value" each), or as how says.
program start_program(const std::vector<std::string> &argv,
		      const std::vector<std::string> &env = {}, const launch &how = {});

// Reads fd until what it read holds text, or timeout_s has passed, as
// given: not stretched under an emulator. An empty text reads for the
// whole time. Returns what it read.
std::string read_until(int fd, const std::string &text, double timeout_s);

// The limits below are native ones, stretched under an emulator as
// upper_bound_s says.

// Reads one line of its stdout, without the newline, waiting at most 5 s.
std::string read_line(program &p);

// Reads its stderr until it holds text, waiting at most timeout_s; returns
// what it read, which finish_program then no longer sees.
std::string read_err_until(program &p, const std::string &text, double timeout_s = 5);

// Collects output until it exits, killing it after timeout_s; then closes
// its terminal, if it has one.
program_result finish_program(program &p, double timeout_s = 30);

inline program_result run_program(const std::vector<std::string> &argv,
				  const std::vector<std::string> &env = {})
{
	program p = start_program(argv, env);
	return finish_program(p);
}

double monotonic_seconds();

// Under an emulator (qemu-user, for a cross build) each program a test
// starts pays for the emulator's start-up and runs its own work several
// times slower, and a loaded machine stretches both; a wait on a clock or
// a line takes as long as it does natively. An upper time bound is the
// wait a run must take plus room for start-up, work and load, so under an
// emulator that room is EMULATOR_SLOWDOWN times as large. Native runs keep
// their bounds as written, and lower bounds are never scaled: load and
// emulation never make a wait shorter.
inline constexpr double EMULATOR_SLOWDOWN = 4;

bool under_emulator();

// The bound to check for a run that must take at least wait_s and natively
// at most native_s.
double upper_bound_s(double native_s, double wait_s = 0);

// Whether the shell finds name, for tests that need a program of the system.
bool on_path(const std::string &name);

// The whole of a file; "" when it cannot be read.
std::string read_file(const std::string &path);

// pid as a lock file holds it in the HDB UUCP form: ten places and a newline.
std::string hdb(pid_t pid);

// Whether process pid has path open (an emulated program's opens are its
// emulator's).
bool has_open(pid_t pid, const std::string &path);
