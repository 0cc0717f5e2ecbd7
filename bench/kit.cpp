// SPDX-License-Identifier: MIT
// What the benchmarks share.
#include "kit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Times child processes for the benchmarks and condenses the timings. A run turns its argument
// strings into an exec array, spawns the program with its streams redirected, reaps it, and
// reports status, wall time and CPU time. Nothing is shared between calls.
double now_ms()
{
	struct timespec ts;
	// Monotonic, so setting the system clock cannot distort a difference; only differences mean
	// anything.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	// An even count averages the middle two: 1, 2, 3, 4 gives 2.5; empty gives 0.
	return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int bench_rounds(int argc, char *argv[], int fallback)
{
	if (argc == 1)
		return fallback;
	if (argc == 3 && strcmp(argv[1], "--runs") == 0) {
		char *end = nullptr;
		long n = strtol(argv[2], &end, 10);
		// An empty N also leaves end at the terminator, but its 0 fails n > 0.
		if (*end == '\0' && n > 0 && n <= 100000)
			return static_cast<int>(n);
	}
	fprintf(stderr, "Usage: %s [--runs N]\n", argv[0]);
	return -1;
}

std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	// exec finds the end of the array by this null.
	args.push_back(nullptr);
	return args;
}

sample run(const std::vector<std::string> &argv, const char *err_path)
{
	std::vector<char *> args = exec_args(argv);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	sample s;
	double start = now_ms();
	pid_t pid;
	int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (failed != 0)
		return s;
	int status;
	struct rusage u;
	// wait4 reports this child's usage, not a total over earlier runs.
	if (wait4(pid, &status, 0, &u) != pid)
		return s;
	s.wall_ms = now_ms() - start;
	// Death by signal gives -1, yet the times are still filled in.
	s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	s.cpu_ms = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
		   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
	return s;
}
