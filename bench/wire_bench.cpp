// SPDX-License-Identifier: MIT
// The tool at the speed of the wire: one acknowledged freq command, run many
// times against the simulated transceiver at 9600 baud, beside the cost of
// starting a process and the ways a user would otherwise write it.
//
// Usage: zeduvar-bench [--runs N]
#include "kit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char COMMAND[] = "AL~RW_RXF14200000";
// The command, CR LF and "OK\r\n", ten bit times a byte at 9600 baud.
const double FLOOR_MS = (sizeof COMMAND - 1 + 2 + 4) * 10 * 1000.0 / 9600;

// Peak RSS of argv in KiB, from /usr/bin/time: a child's own figure would
// include the spawning process, which exec does not forget.
long peak_rss(std::vector<std::string> argv)
{
	std::string out = "/tmp/zeduvar-bench-rss." + std::to_string(getpid());
	argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
	long kb = 0;
	if (run(argv).status == 0) {
		if (FILE *f = fopen(out.c_str(), "r")) {
			if (fscanf(f, "%ld", &kb) != 1)
				kb = 0;
			fclose(f);
		}
	}
	unlink(out.c_str());
	return kb;
}

struct contender {
	const char *name;
	std::vector<std::string> argv;
};

struct tally {
	std::vector<double> wall, rss;
	int failures = 0;
};

// Instructions counted by callgrind for argv, or 0 without valgrind.
long instructions(std::vector<std::string> argv)
{
	std::string log = "/tmp/zeduvar-bench-callgrind." + std::to_string(getpid());
	argv.insert(argv.begin(),
		    {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"});
	if (run(argv, log.c_str()).status < 0)
		return 0;
	long collected = 0;
	if (FILE *f = fopen(log.c_str(), "r")) {
		char line[512];
		while (fgets(line, sizeof line, f))
			if (const char *at = strstr(line, "Collected : "))
				collected = atol(at + 12);
		fclose(f);
	}
	unlink(log.c_str());
	return collected;
}

bool have(const char *program)
{
	std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
	return system(probe.c_str()) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
	int rounds = bench_rounds(argc, argv, 40);
	if (rounds < 0)
		return 2;

	// The simulated line, standing, at 9600 baud.
	int out[2];
	if (pipe(out) != 0)
		return 1;
	pid_t sim = fork();
	if (sim == 0) {
		dup2(out[1], 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		execl(ZEDUVAR_SIM_BIN, ZEDUVAR_SIM_BIN, "--baud", "9600",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	close(out[1]);
	char port[128] = {0};
	ssize_t n = read(out[0], port, sizeof port - 1);
	if (n <= 0) {
		fprintf(stderr, "zeduvar-bench: the simulator did not start\n");
		return 1;
	}
	*strchr(port, '\n') = '\0';

	const std::string tool = ZEDUVAR_BIN;
	std::string shell = std::string("stty -F \"$0\" 9600 raw -echo && exec 3<>\"$0\" && "
					"printf '") +
			    COMMAND + "\\r\\n' >&3 && head -c 4 <&3 >/dev/null";
	// The build as configured (dynamic unless ZEDUVAR_STATIC), and beside
	// it the same tool as a static PIE where the toolchain links one.
	const std::string static_tool = ZEDUVAR_STATIC_BIN;
	std::vector<contender> all = {
		{"/bin/true", {"/bin/true"}},
		{"zeduvar", {tool, "-p", port, "freq", "14.2"}},
	};
	if (!static_tool.empty())
		all.push_back({"zeduvar, static PIE", {static_tool, "-p", port, "freq", "14.2"}});
	all.push_back({"shell (stty, printf, head)", {"/bin/sh", "-c", shell, port}});
	if (have("python3"))
		all.push_back({"python3 termios", {"python3", BENCH_DIR "/termios_way.py", port}});

	// Round robin, so drift on a busy machine touches every contender alike.
	std::vector<tally> tallies(all.size());
	for (int r = 0; r < rounds; r++) {
		for (size_t i = 0; i < all.size(); i++) {
			sample s = run(all[i].argv);
			if (s.status != 0) {
				tallies[i].failures++;
				continue;
			}
			tallies[i].wall.push_back(s.wall_ms);
			if (r < 15 && access("/usr/bin/time", X_OK) == 0)
				tallies[i].rss.push_back(
					static_cast<double>(peak_rss(all[i].argv)));
		}
	}

	printf("One acknowledged `freq 14.2` at 9600 baud: wire floor %.2f ms (23 bytes), %d runs "
	       "each.\n\n",
	       FLOOR_MS, rounds);
	printf("| contender | median ms | min ms | median / floor | peak RSS KiB | failed |\n");
	printf("|---|---:|---:|---:|---:|---:|\n");
	for (size_t i = 0; i < all.size(); i++) {
		const tally &t = tallies[i];
		double mn = t.wall.empty() ? 0 : *std::min_element(t.wall.begin(), t.wall.end());
		printf("| %s | %.2f | %.2f | %.3f | %.0f | %d |\n", all[i].name, median(t.wall), mn,
		       median(t.wall) / FLOOR_MS, median(t.rss), t.failures);
	}
	double start_ms = median(tallies[0].wall), tool_ms = median(tallies[1].wall);
	double target = FLOOR_MS + start_ms;
	printf("\nzeduvar excess over wire floor + /bin/true: %+.2f ms (%.3f x, target at most "
	       "1.05 x)\n",
	       tool_ms - target, tool_ms / target);
	printf("zeduvar peak RSS: %.2f x /bin/true's (target for the dynamic build at most 1.5 "
	       "x)\n",
	       median(tallies[1].rss) / median(tallies[0].rss));
	for (size_t i = 2; i < all.size(); i++)
		printf("%s takes %.2f x zeduvar's median\n", all[i].name,
		       median(tallies[i].wall) / tool_ms);

	// Four commands as one sequence, against the same four as four runs.
	const char *four[] = {"freq 14.2", "mode usb", "power low", "ptt off"};
	const double four_floor_ms = (17 + 11 + 11 + 11 + 4 * (2 + 4)) * 10 * 1000.0 / 9600;
	std::string seq = "/tmp/zeduvar-bench-seq." + std::to_string(getpid());
	std::string runs = "set -e";
	if (FILE *f = fopen(seq.c_str(), "w")) {
		for (const char *c : four) {
			fprintf(f, "%s\n", c);
			runs += std::string("; \"$0\" -p \"$1\" ") + c;
		}
		fclose(f);
	}
	// /bin/true takes its turn here too, so that the floor it adds to is
	// measured beside the runs it is held against, not minutes before.
	std::vector<contender> fours = {
		{"/bin/true", {"/bin/true"}},
		{"one sequence (-f)", {tool, "-p", port, "-f", seq}},
		{"four runs (sh)", {"/bin/sh", "-c", runs, tool, port}},
	};
	std::vector<tally> four_tallies(fours.size());
	for (int r = 0; r < rounds; r++) {
		for (size_t i = 0; i < fours.size(); i++) {
			sample s = run(fours[i].argv);
			if (s.status != 0)
				four_tallies[i].failures++;
			else
				four_tallies[i].wall.push_back(s.wall_ms);
		}
	}
	unlink(seq.c_str());
	const double four_start_ms = median(four_tallies[0].wall);
	printf("\nFour commands (%s, %s, %s, %s): wire floor %.2f ms, /bin/true %.2f ms beside "
	       "them.\n\n",
	       four[0], four[1], four[2], four[3], four_floor_ms, four_start_ms);
	printf("| contender | median ms | median / (floor + true) | failed "
	       "|\n|---|---:|---:|---:|\n");
	for (size_t i = 1; i < fours.size(); i++)
		printf("| %s | %.2f | %.3f | %d |\n", fours[i].name, median(four_tallies[i].wall),
		       median(four_tallies[i].wall) / (four_floor_ms + four_start_ms),
		       four_tallies[i].failures);
	printf("sequence target: at most 1.02 x (floor + true)\n\n");

	// A run that waits through the 0.5 s of silence: the simulator does not
	// answer an unknown line.
	std::vector<double> cpu;
	for (int r = 0; r < 5; r++) {
		sample s = run({tool, "-q", "-p", port, "other", "no such command"});
		if (s.status == 1)
			cpu.push_back(s.cpu_ms);
	}
	printf("CPU time of a run waiting through 0.5 s of silence: %.2f ms (max of %zu; target at "
	       "most 2 ms)\n",
	       cpu.empty() ? -1.0 : *std::max_element(cpu.begin(), cpu.end()), cpu.size());

	if (have("valgrind")) {
		long t = instructions({"/bin/true"});
		long v = instructions({tool, "-v"});
		long a = instructions({tool, "-p", port, "freq", "14.2"});
		printf("\n| instructions (callgrind) | count | / true |\n|---|---:|---:|\n");
		printf("| /bin/true | %ld | 1.000 |\n", t);
		printf("| zeduvar -v | %ld | %.3f |\n", v, t ? static_cast<double>(v) / t : 0.0);
		printf("| zeduvar freq 14.2, acknowledged | %ld | %.3f |\n", a,
		       t ? static_cast<double>(a) / t : 0.0);
		if (!static_tool.empty()) {
			v = instructions({static_tool, "-v"});
			a = instructions({static_tool, "-p", port, "freq", "14.2"});
			printf("| static PIE: zeduvar -v | %ld | %.3f |\n", v,
			       t ? static_cast<double>(v) / t : 0.0);
			printf("| static PIE: zeduvar freq 14.2, acknowledged | %ld | %.3f |\n", a,
			       t ? static_cast<double>(a) / t : 0.0);
		}
	}

	kill(sim, SIGTERM);
	waitpid(sim, nullptr, 0);
	return 0;
}
