// SPDX-License-Identifier: MIT
// The simulated line's timing: every byte takes its ten bit times, and a
// burst takes its wire time however late the simulator's timer wakes it.
#include "spawn.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;

constexpr double BYTE_S = 10 / 9600.0; // ten bit times at 9600 baud

std::string temp_path(const char *name)
{
	return std::string(testing::TempDir()) + name + std::to_string(getpid());
}

// The line's pace: at 9600 baud every byte takes ten bit times, each way.
TEST(SimWire, KeepsWireTime)
{
	std::string script = "z=" + TOOL + "; for i in 1 2 3 4 5; do $z freq 14.2 || exit 1; done";
	// Five times 19 bytes out and 4 back.
	const double wire = 5 * 23 * BYTE_S;
	std::vector<std::string> argv = {SIM, "--", "/bin/sh", "-c", script};
	program_result slow = run_program(argv);
	EXPECT_EQ(slow.status, 0);
	EXPECT_GE(slow.seconds, wire);
	argv.insert(argv.begin() + 1, {"--baud", "2400"});
	program_result slower = run_program(argv);
	EXPECT_GE(slower.seconds, wire * 4);
}

// What came back from one burst, and how late each byte of it came.
struct arrival {
	std::string got;
	std::vector<double> late;
};

// Writes sent to a standing simulator's port at once and reads until back
// bytes have come, or 10 s have passed. A byte is late by how long after
// the wire could have carried it it was read: after all of sent, and the
// bytes before it in what came back.
arrival burst(int port, const std::string &sent, size_t back)
{
	arrival a;
	double start = monotonic_seconds();
	if (write(port, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
		return a;
	char buf[1024];
	while (a.got.size() < back && monotonic_seconds() - start < 10) {
		struct pollfd p = {port, POLLIN, 0};
		poll(&p, 1, 100);
		ssize_t n = read(port, buf, sizeof buf);
		double now = monotonic_seconds();
		for (ssize_t i = 0; i < n; i++) {
			double wire = static_cast<double>(sent.size() + a.got.size() + 1) * BYTE_S;
			a.late.push_back(now - start - wire);
			a.got += buf[i];
		}
	}
	return a;
}

// A 1,000-byte burst either way arrives within 1 % of its wire time, and
// never before the wire could carry it. Paced byte by byte from whenever
// the last one went out, every late timer wake-up would push the rest
// back, a few hundredths of a millisecond a byte even on a quiet machine,
// more on a busy one, and the lateness would grow with every byte. Paced
// from the burst's first byte, as a UART with a FIFO sends, a late wake-up
// delays one write, and the bytes due after it come on time again. So the
// upper bound is on the least late of the last bytes, which load holds up
// only when it stalls the simulator or the test for all of their wire
// time; the best of three runs counts, since load does that now and then,
// the fault every time.
TEST(SimWire, BurstKeepsItsWireTime)
{
	std::string blank_lines;
	for (int i = 0; i < 496; i++)
		blank_lines += "\r\n";
	const struct {
		const char *name;
		std::vector<std::string> options;
		std::string sent, back;
	} cases[] = {
		// The line comes in, then goes back out as its echo: the burst
		// from the simulator.
		{"echo",
		 {"--echo"},
		 std::string(998, 'x') + "\r\n",
		 std::string(998, 'x') + "\r\n"},
		// Lines it does not answer, each taken at the pace of the line,
		// then one it answers: the burst to the simulator.
		{"lines", {}, blank_lines + "AL~WHO\r\n", "ZEDUVAR-SIM 1.0\r\nOK\r\n"},
	};
	const double most = 0.01 * 1000 * BYTE_S;
	for (const auto &c : cases) {
		ASSERT_EQ(c.sent.size(), 1000U) << c.name;
		std::string link = temp_path("zeduvar-sim-burst");
		unlink(link.c_str());
		std::vector<std::string> argv = {SIM, "--link", link};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		program server = start_program(argv);
		ASSERT_FALSE(read_line(server).empty()) << c.name;
		int port = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(port, 0) << c.name;
		double best = 1e9;
		for (int run = 0; run < 3 && best > most; run++) {
			arrival a = burst(port, c.sent, c.back.size());
			EXPECT_EQ(a.got, c.back) << c.name;
			if (a.got != c.back)
				break;
			EXPECT_GE(*std::min_element(a.late.begin(), a.late.end()), 0) << c.name;
			size_t last = std::min<size_t>(a.late.size(), 100);
			best = std::min(best, *std::min_element(a.late.end() - last, a.late.end()));
		}
		EXPECT_LE(best, most) << c.name;
		close(port);
		kill(server.pid, SIGTERM);
		EXPECT_EQ(finish_program(server, 5).status, 0) << c.name;
		unlink(link.c_str());
	}
}

} // namespace
