// SPDX-License-Identifier: MIT
// What the benchmarks share: the clock, the median, their one option, and
// a run of a program whose output is discarded.
#pragma once

#include <string>
#include <vector>

double now_ms();
double median(std::vector<double> v);

// The rounds that "--runs N" asks for, or fallback without arguments.
// Anything else prints the usage line and returns -1.
int bench_rounds(int argc, char *argv[], int fallback);

// argv as exec takes it, pointing into argv's strings.
std::vector<char *> exec_args(const std::vector<std::string> &argv);

struct sample {
	int status = -1; // the exit status; -1 when it did not start or exit
	double wall_ms = 0;
	double cpu_ms = 0; // user and system time
};

// Runs argv, found on PATH, with stdin and stdout on /dev/null and stderr
// written to err_path, and waits for it.
sample run(const std::vector<std::string> &argv, const char *err_path = "/dev/null");
