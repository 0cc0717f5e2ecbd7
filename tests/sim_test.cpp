// The simulator as a program: running a command, the wire log, the line's
// timing, its answer modes, and a standing port.
#include "spawn.h"

#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;

program_result sim(std::vector<std::string> options, std::vector<std::string> command)
{
	std::vector<std::string> argv = {SIM};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.push_back("--");
	argv.insert(argv.end(), command.begin(), command.end());
	return run_program(argv);
}

// Log lines with their time stamps cut off.
std::vector<std::string> log_lines(const std::string &err)
{
	std::vector<std::string> lines;
	size_t at = 0;
	for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = err.substr(at, nl - at);
		size_t dir = line.find(" -> ");
		if (dir == std::string::npos)
			dir = line.find(" <- ");
		lines.push_back(dir == std::string::npos ? line : line.substr(dir + 1));
	}
	return lines;
}

TEST(Sim, RunsToolAndPassesStatus)
{
	program_result r = sim({"--baud", "0"}, {TOOL, "-r", "freq", "14.2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(log_lines(r.err),
		  (std::vector<std::string>{"-> AL~RW_RXF14200000\\r\\n", "<- OK\\r\\n", "OK",
					    "state: freq 14.200000 MHz (14200000 Hz), mode usb, "
					    "ptt off, gain 0, power high"}));

	r = sim({"--baud", "0"}, {TOOL, "freq", "0"});
	EXPECT_EQ(r.status, 1);
	r = sim({"--baud", "0"}, {TOOL, "bogus", "x"});
	EXPECT_EQ(r.status, 10);
	r = sim({"--baud", "0"}, {"/bin/sh", "-c", "kill -TERM $$"});
	EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST(Sim, SetsPortForCommand)
{
	program_result r =
		sim({}, {"/bin/sh", "-c", "echo \"$TARV_PORT\"; test -c \"$TARV_PORT\""});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("/dev/pts/", 0), 0U) << r.out;
}

TEST(Sim, LogShowsExactBytes)
{
	program_result r = sim({"--baud", "0"}, {TOOL, "other", "A\x01\xff\\\t~"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(log_lines(r.err)[0], "-> A\\x01\\xFF\\\\\\x09~\\r\\n");
}

// Five commands leave the state they set; the tool's answers all reach the
// script.
TEST(Sim, ScriptLeavesFinalState)
{
	std::string script = "z=" + TOOL +
			     "; $z freq 7.074 && $z mode lsb && $z gain -10 && "
			     "$z power qrp && $z ptt on && $z -t who ?";
	program_result r = sim({"--baud", "0"}, {"/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	EXPECT_EQ(log_lines(r.err).back(),
		  "state: freq 7.074000 MHz (7074000 Hz), mode lsb, ptt on, gain -10, power qrp");
}

// The line's pace: at 9600 baud every byte takes ten bit times, each way.
TEST(Sim, KeepsWireTime)
{
	std::string script = "z=" + TOOL + "; for i in 1 2 3 4 5; do $z freq 14.2 || exit 1; done";
	// Five times 19 bytes out and 4 back.
	const double wire = 5 * 23 * 10 / 9600.0;
	program_result slow = sim({}, {"/bin/sh", "-c", script});
	EXPECT_EQ(slow.status, 0);
	EXPECT_GE(slow.seconds, wire);
	program_result fast = sim({"--baud", "0"}, {"/bin/sh", "-c", script});
	EXPECT_EQ(fast.status, 0);
	EXPECT_LT(fast.seconds, wire);
	program_result slower = sim({"--baud", "2400"}, {"/bin/sh", "-c", script});
	EXPECT_GE(slower.seconds, wire * 4);
}

TEST(Sim, LatencyDelaysAnswer)
{
	program_result r = sim({"--baud", "0", "--latency", "300"}, {TOOL, "ptt", "on"});
	EXPECT_EQ(r.status, 0);
	EXPECT_GE(r.seconds, 0.3);
}

TEST(Sim, EchoRepeatsLine)
{
	program_result r = sim({"--baud", "0", "--echo"}, {TOOL, "-t", "ptt", "on"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "AL~RW_PTT01\r\nOK\r\n");
	// A rejected line is still echoed, and nothing more.
	r = sim({"--baud", "0", "--echo"}, {TOOL, "-t", "other", "nonsense"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "nonsense\r\n");
}

TEST(Sim, SilentNeverAnswers)
{
	program_result r = sim({"--baud", "0", "--silent"}, {TOOL, "-t", "ptt", "on"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_GE(r.seconds, 0.5);
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 2U) << r.err;
	EXPECT_EQ(lines[0], "-> AL~RW_PTT01\\r\\n");
}

TEST(Sim, RangeLimitsFrequency)
{
	program_result r =
		sim({"--baud", "0", "--range", "1800000:29700000"},
		    {"/bin/sh", "-c", TOOL + " freq 14.2 && ! " + TOOL + " -q freq 50.1"});
	EXPECT_EQ(r.status, 0);
}

std::string temp_path(const char *name)
{
	return std::string(testing::TempDir()) + name + std::to_string(getpid());
}

TEST(Sim, StandingPortWithLink)
{
	std::string link = temp_path("zeduvar-sim-link");
	unlink(link.c_str());
	program server = start_program({SIM, "--baud", "0", "--link", link});
	std::string port = read_line(server);
	ASSERT_EQ(port.rfind("/dev/pts/", 0), 0U) << port;
	char target[PATH_MAX];
	ssize_t n = readlink(link.c_str(), target, sizeof target);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(target, static_cast<size_t>(n)), port);

	EXPECT_EQ(run_program({TOOL, "-p", link, "ptt", "on"}).status, 0);
	EXPECT_EQ(run_program({TOOL, "power", "low"}, {"TARV_PORT=" + port}).status, 0);

	kill(server.pid, SIGTERM);
	program_result r = finish_program(server, 5);
	EXPECT_EQ(r.status, 0);
	struct stat st;
	EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
	EXPECT_EQ(log_lines(r.err).back(),
		  "state: freq 14.200000 MHz (14200000 Hz), mode usb, ptt on, gain 0, power low");
}

TEST(Sim, StandingPortEndsOnInterrupt)
{
	program server = start_program({SIM});
	ASSERT_FALSE(read_line(server).empty());
	kill(server.pid, SIGINT);
	EXPECT_EQ(finish_program(server, 5).status, 0);
}

TEST(Sim, LinkIsNeverReplaced)
{
	std::string link = temp_path("zeduvar-sim-taken");
	ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
	program_result r = sim({"--link", link}, {"/bin/true"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
	char target[PATH_MAX];
	ssize_t n = readlink(link.c_str(), target, sizeof target);
	EXPECT_EQ(std::string(target, static_cast<size_t>(n > 0 ? n : 0)), "/nonexistent");
	unlink(link.c_str());
}

// Twenty runs at once on one port take turns: each is acknowledged, and
// each command crosses the wire once, whole, answered before the next.
TEST(Sim, ConcurrentRunsTakeTurns)
{
	std::string script = "z=" + TOOL +
			     "; pids=; for i in $(seq 1 20); do $z freq $i & "
			     "pids=\"$pids $!\"; done; failed=0; for p in $pids; do "
			     "wait $p || failed=$((failed + 1)); done; exit $failed";
	program_result r = sim({}, {"/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 41U) << r.err;
	std::set<std::string> sent;
	for (size_t i = 0; i < 40; i += 2) {
		EXPECT_EQ(lines[i].rfind("-> AL~RW_RXF", 0), 0U) << lines[i];
		sent.insert(lines[i]);
		EXPECT_EQ(lines[i + 1], "<- OK\\r\\n");
	}
	std::set<std::string> want;
	for (int mhz = 1; mhz <= 20; mhz++)
		want.insert("-> AL~RW_RXF" + std::to_string(mhz * 1000000) + "\\r\\n");
	EXPECT_EQ(sent, want);
}

bool wait_for_path(const std::string &path)
{
	struct stat st;
	for (int i = 0; i < 500; i++) {
		if (stat(path.c_str(), &st) == 0)
			return true;
		usleep(10000);
	}
	return false;
}

// A radio on another machine: the simulator serves TCP as a serial-to-network
// server would, and socat makes a local pty of it for the tool.
TEST(Sim, RemoteRadioThroughSocat)
{
	const std::string socat = "/usr/bin/socat";
	if (access(socat.c_str(), X_OK) != 0)
		GTEST_SKIP() << "socat is not installed";
	program server = start_program({SIM, "--tcp", "127.0.0.1:0"});
	std::string address = read_line(server);
	ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0U) << address;
	std::string link = temp_path("zeduvar-socat");
	unlink(link.c_str());
	program bridge =
		start_program({socat, "pty,link=" + link + ",raw,echo=0", "tcp:" + address});
	ASSERT_TRUE(wait_for_path(link));

	program_result first = run_program({TOOL, "-r", "-p", link, "freq", "14.2"});
	EXPECT_EQ(first.status, 0);
	EXPECT_EQ(first.err, "OK\n");
	program_result who = run_program({TOOL, "-t", "-p", link, "who", "?"});
	EXPECT_EQ(who.status, 0);
	EXPECT_EQ(who.out, "ZEDUVAR-SIM 1.0\r\nOK\r\n");

	kill(bridge.pid, SIGTERM);
	finish_program(bridge, 5);
	kill(server.pid, SIGTERM);
	program_result r = finish_program(server, 5);
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_GE(lines.size(), 4U) << r.err;
	EXPECT_EQ(lines[0], "-> AL~RW_RXF14200000\\r\\n");
	EXPECT_EQ(lines[1], "<- OK\\r\\n");
	EXPECT_EQ(lines[2], "-> AL~WHO\\r\\n");
}

TEST(Sim, Errors)
{
	const std::vector<std::string> bad[] = {
		{"--bogus"},       {"--baud", "fast"}, {"--baud", "-1"},
		{"--baud"},        {"--range", "5:1"}, {"--range", "1-5"},
		{"--range", ":5"}, {"--latency", "x"}, {"--link", "/tmp/x", "--tcp", "127.0.0.1:0"},
	};
	for (const std::vector<std::string> &options : bad) {
		program_result r = sim(options, {"/bin/true"});
		EXPECT_EQ(r.status, 2) << options[0];
		EXPECT_NE(r.err.find("Usage: zeduvar-sim"), std::string::npos) << options[0];
	}
	program_result r = sim({}, {"/nonexistent/command"});
	EXPECT_EQ(r.status, 127);
	EXPECT_NE(r.err.find("zeduvar-sim: cannot run /nonexistent/command: No such file or "
			     "directory"),
		  std::string::npos)
		<< r.err;
}

} // namespace
