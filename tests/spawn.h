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
};

struct program_result {
	int status = -1; // exit status, 128 + signal, or -1 when it had to be killed
	std::string out, err;
	double seconds = 0;
};

// Starts argv[0] (a path) with argv, stdin from /dev/null, and the test's
// environment plus env ("NAME=value" each).
program start_program(const std::vector<std::string> &argv,
		      const std::vector<std::string> &env = {});

// Reads one line of its stdout, without the newline, waiting at most 5 s.
std::string read_line(program &p);

// Reads its stderr until it holds text, waiting at most timeout_s; returns
// what it read, which finish_program then no longer sees.
std::string read_err_until(program &p, const std::string &text, double timeout_s = 5);

// Collects output until it exits, killing it after timeout_s.
program_result finish_program(program &p, double timeout_s = 30);

inline program_result run_program(const std::vector<std::string> &argv,
				  const std::vector<std::string> &env = {})
{
	program p = start_program(argv, env);
	return finish_program(p);
}

double monotonic_seconds();
