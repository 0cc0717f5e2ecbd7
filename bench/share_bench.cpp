// SPDX-License-Identifier: MIT
// zeduvar-share at the speed of the wire: one acknowledged freq command
// through it against the same command on a port of its own, side by side,
// and how the time per command grows with 1, 4 and 16 programs polling at
// once. Both radios are the simulator at 9600 baud.
//
// Usage: zeduvar-share-bench [--runs N]
#include "kit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char COMMAND[] = "AL~RW_RXF14200000\r\n";
// The command, CR LF and "OK\r\n", ten bit times a byte at 9600 baud.
const double FLOOR_MS = (sizeof COMMAND - 1 + 4) * 10 * 1000.0 / 9600;
constexpr int PTYS = 16;

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Starts argv with its stdout on a pipe, stderr on /dev/null; returns its
// pid and the pipe's read end.
pid_t start(const std::vector<std::string> &argv, int *out)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	std::vector<char *> args = exec_args(argv);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addclose(&actions, fds[0]);
	pid_t pid;
	int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(fds[1]);
	*out = fds[0];
	return failed == 0 ? pid : -1;
}

// Reads lines from fd until one starts with prefix; returns it.
std::string line_starting(int fd, const std::string &prefix)
{
	std::string line;
	for (char c; read(fd, &c, 1) == 1;) {
		if (c != '\n') {
			line += c;
			continue;
		}
		if (line.rfind(prefix, 0) == 0)
			return line;
		line.clear();
	}
	return "";
}

// The CPU time pid has used so far, in ms: schedstat's first field, in
// nanoseconds, where stat's would be in ticks of 10 ms.
double cpu_ms(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
	FILE *f = fopen(path.c_str(), "r");
	if (f == nullptr)
		return 0;
	unsigned long long ns = 0;
	if (fscanf(f, "%llu", &ns) != 1)
		ns = 0;
	fclose(f);
	return static_cast<double>(ns) / 1e6;
}

// One program polling as fast as it is answered: the time of each command
// from its write to the last byte of "OK\r\n".
void poll_until(const std::string &pty, double end_ms, std::vector<double> *times, int *failed)
{
	int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
	if (fd < 0) {
		(*failed)++;
		return;
	}
	while (now_ms() < end_ms) {
		double start = now_ms();
		if (write(fd, COMMAND, sizeof COMMAND - 1) != sizeof COMMAND - 1) {
			(*failed)++;
			break;
		}
		std::string got;
		struct pollfd p = {fd, POLLIN, 0};
		while (got.find("OK\r\n") == std::string::npos && poll(&p, 1, 2000) > 0) {
			char buf[64];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				break;
			got.append(buf, static_cast<size_t>(n));
		}
		if (got != "OK\r\n")
			(*failed)++;
		else
			times->push_back(now_ms() - start);
	}
	close(fd);
}

} // namespace

int main(int argc, char *argv[])
{
	int rounds = bench_rounds(argc, argv, 40);
	if (rounds < 0)
		return 2;
	char dir[] = "/tmp/zeduvar-share-bench.XXXXXX";
	if (mkdtemp(dir) == nullptr)
		return 1;
	int direct_out, shared_out, share_out;
	std::string shared_radio = std::string(dir) + "/radio";
	pid_t direct = start({ZEDUVAR_SIM_BIN, "--baud", "9600"}, &direct_out);
	pid_t shared =
		start({ZEDUVAR_SIM_BIN, "--baud", "9600", "--link", shared_radio}, &shared_out);
	std::string direct_port = line_starting(direct_out, "/");
	line_starting(shared_out, "/");
	std::vector<std::string> share_argv = {ZEDUVAR_SHARE_BIN, "-p", shared_radio};
	std::vector<std::string> ptys;
	for (int i = 0; i < PTYS; i++) {
		ptys.push_back(std::string(dir) + "/p" + std::to_string(i));
		share_argv.push_back("--pty");
		share_argv.push_back(ptys.back());
	}
	pid_t share = start(share_argv, &share_out);
	if (direct < 0 || shared < 0 || share < 0 || direct_port.empty() ||
	    line_starting(share_out, "port ").empty()) {
		fprintf(stderr,
			"zeduvar-share-bench: the simulators or zeduvar-share did not start\n");
		return 1;
	}

	// Round robin, so drift on a busy machine touches both alike.
	std::vector<double> alone, through;
	int failures[2] = {0, 0};
	for (int r = 0; r < rounds; r++) {
		const std::string *ports[] = {&direct_port, &ptys[0]};
		std::vector<double> *times[] = {&alone, &through};
		for (int i = 0; i < 2; i++) {
			sample s = run({ZEDUVAR_BIN, "-p", *ports[i], "freq", "14.2"});
			if (s.status == 0)
				times[i]->push_back(s.wall_ms);
			else
				failures[i]++;
		}
	}
	printf("One acknowledged `zeduvar freq 14.2` at 9600 baud: wire floor %.2f ms, %d runs "
	       "each.\n\n",
	       FLOOR_MS, rounds);
	printf("| contender | median ms | min ms | failed |\n|---|---:|---:|---:|\n");
	printf("| on the port | %.2f | %.2f | %d |\n", median(alone),
	       alone.empty() ? 0 : *std::min_element(alone.begin(), alone.end()), failures[0]);
	printf("| through zeduvar-share | %.2f | %.2f | %d |\n", median(through),
	       through.empty() ? 0 : *std::min_element(through.begin(), through.end()),
	       failures[1]);
	printf("\nthrough / on the port, medians: %.3f x (target at most 1.03 x)\n\n",
	       median(through) / median(alone));

	// Programs polling at once, each on its pty, for a few seconds each.
	double seconds = rounds >= 40 ? 5 : 1;
	printf("Programs polling at once, each as fast as it is answered, %.0f s each:\n\n",
	       seconds);
	printf("| programs | commands/s in all | median ms per command | 90th percentile ms | "
	       "median / (programs x floor) | zeduvar-share CPU ms per command | failed "
	       "|\n|---:|---:|---:|---:|---:|---:|---:|\n");
	for (int n : {1, 4, 16}) {
		std::vector<std::vector<double>> times(static_cast<size_t>(n));
		std::vector<int> failed(static_cast<size_t>(n), 0);
		std::vector<std::thread> pollers;
		double cpu_before = cpu_ms(share);
		double begun = now_ms(), end = begun + seconds * 1000;
		for (int i = 0; i < n; i++)
			pollers.emplace_back(poll_until, ptys[static_cast<size_t>(i)], end,
					     &times[static_cast<size_t>(i)],
					     &failed[static_cast<size_t>(i)]);
		for (std::thread &t : pollers)
			t.join();
		// The last commands end after the time is up.
		double spent_s = (now_ms() - begun) / 1000;
		std::vector<double> all;
		int fails = 0;
		for (int i = 0; i < n; i++) {
			all.insert(all.end(), times[static_cast<size_t>(i)].begin(),
				   times[static_cast<size_t>(i)].end());
			fails += failed[static_cast<size_t>(i)];
		}
		double cpu = (cpu_ms(share) - cpu_before) / static_cast<double>(all.size());
		printf("| %d | %.1f | %.2f | %.2f | %.3f | %.3f | %d |\n", n,
		       static_cast<double>(all.size()) / spent_s, median(all), percentile(all, 0.9),
		       median(all) / (n * FLOOR_MS), cpu, fails);
	}
	printf("\nThe wire carries at most %.1f commands/s; each program waits for the others' "
	       "turns.\n",
	       1000 / FLOOR_MS);

	for (pid_t pid : {share, shared, direct}) {
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
	}
	std::string rm = std::string("rm -rf ") + dir;
	return system(rm.c_str()) == 0 ? 0 : 1;
}
