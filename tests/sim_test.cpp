// SPDX-License-Identifier: MIT
// The simulator as a program: running a command, the wire log, the line's
// timing, its answer modes, and a standing port.
#include "net.h"
#include "sim_log.h"
#include "spawn.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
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

TEST(Sim, HelpAndVersionOnStdout)
{
	program_result r = run_program({SIM, "--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind("Usage: zeduvar-sim [--baud N]", 0), 0u) << r.out;
	for (const char *option :
	     {"--baud N", "--range LO:HI", "--latency MS", "--echo", "--silent", "--link PATH",
	      "--tcp HOST:PORT", "--rfc2217", "--help", "--version"})
		EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option;
	r = run_program({SIM, "--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "zeduvar-sim version 1.0 - a simulated transceiver for zeduvar\n");
	EXPECT_EQ(r.err, "");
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
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 3U) << r.err;
	EXPECT_EQ(lines[0], "-> A\\x01\\xFF\\\\\\x09~\\r\\n");
}

// Five commands leave the state they set; the tool's answers all reach the
// script.
TEST(Sim, ScriptLeavesFinalState)
{
	std::string script = "z=" + TOOL +
			     "; $z freq 7.074 && $z mode lsb && $z gain -10 && "
			     "$z power qrp && $z ptt on && $z -t who x";
	program_result r = sim({"--baud", "0"}, {"/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	EXPECT_EQ(log_lines(r.err).back(),
		  "state: freq 7.074000 MHz (7074000 Hz), mode lsb, ptt on, gain -10, power qrp");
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
	program_result r = sim({"--baud", "0", "--silent"}, {TOOL, "-t", "mode", "usb"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_GE(r.seconds, 0.5);
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 2U) << r.err;
	EXPECT_EQ(lines[0], "-> AL~RW_RFM00\\r\\n");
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

// Every signal that ends a standing port ends it the same way: the final
// state, and the link removed.
TEST(Sim, StandingPortEndsOnEverySignal)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
		std::string link = temp_path("zeduvar-sim-signal");
		unlink(link.c_str());
		program server = start_program({SIM, "--baud", "0", "--link", link});
		ASSERT_FALSE(read_line(server).empty());
		EXPECT_EQ(run_program({TOOL, "-p", link, "ptt", "on"}).status, 0) << sig;
		kill(server.pid, sig);
		program_result r = finish_program(server, 5);
		EXPECT_EQ(r.status, 0) << sig;
		std::vector<std::string> lines = log_lines(r.err);
		ASSERT_EQ(lines.size(), 3U) << sig << r.err;
		EXPECT_EQ(lines[2].rfind("state: ", 0), 0U) << sig;
		EXPECT_NE(lines[2].find("ptt on"), std::string::npos) << sig;
		struct stat st;
		EXPECT_NE(lstat(link.c_str(), &st), 0) << sig << ": link left behind";
	}
}

// A closed terminal stops the command too: nothing of the run is left to
// write into whatever takes the pty next.
TEST(Sim, HangupStopsCommand)
{
	program server = start_program({SIM, "--", "/bin/sh", "-c", "echo $$; exec sleep 30"});
	pid_t child = static_cast<pid_t>(atoi(read_line(server).c_str()));
	ASSERT_GT(child, 0);
	kill(server.pid, SIGHUP);
	program_result r = finish_program(server, 5);
	EXPECT_EQ(r.status, 128 + SIGHUP);
	EXPECT_NE(kill(child, 0), 0) << "the command outlived the simulator";
	ASSERT_FALSE(log_lines(r.err).empty());
	EXPECT_EQ(log_lines(r.err).back().rfind("state: ", 0), 0U);
}

// Started with SIGCHLD ignored, it still sees its command end.
TEST(Sim, EndsWithCommandWhenStartedIgnoringChildren)
{
	program p =
		start_program({"/bin/sh", "-c",
			       "trap '' CHLD; exec " + SIM + " --baud 0 -- " + TOOL + " ptt on"});
	EXPECT_EQ(finish_program(p, 5).status, 0);
}

// What keeps the simulator busy on the line for a minute or more: pacing a
// slow line, sleeping for its latency, or writing to a far end that reads
// nothing.
struct busy_case {
	const char *name;
	std::vector<std::string> options;
	bool flood; // the far end writes commands and never reads
};
const busy_case busy_cases[] = {
	{"pacing", {"--baud", "1"}, false},
	{"latency", {"--baud", "0", "--latency", "60000"}, false},
	{"unread", {"--baud", "0"}, true},
};

// SIGTERM is honoured while the simulator waits on the line: pacing a slow
// line, sleeping for its latency, or writing to a far end that reads
// nothing. Each of these would otherwise hold it for a minute or more.
TEST(Sim, TerminatesWhileBusy)
{
	for (const busy_case &c : busy_cases) {
		std::string link = temp_path("zeduvar-sim-busy");
		unlink(link.c_str());
		std::vector<std::string> argv = {SIM};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.insert(argv.end(), {"--link", link});
		program server = start_program(argv);
		ASSERT_FALSE(read_line(server).empty()) << c.name;
		int port = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(port, 0) << c.name;
		std::string lines;
		for (int i = 0; i < (c.flood ? 5000 : 1); i++)
			lines += c.flood ? "AL~WHO\r\n" : "AL~RW_PTT01\r\n";
		ASSERT_GT(write(port, lines.data(), lines.size()), 0) << c.name;
		std::string seen = read_err_until(server, c.flood ? "<- " : "-> ", 5);
		kill(server.pid, SIGTERM);
		double start = monotonic_seconds();
		program_result r = finish_program(server, 10);
		EXPECT_EQ(r.status, 0) << c.name << seen << r.err;
		EXPECT_LT(monotonic_seconds() - start, upper_bound_s(2.0)) << c.name;
		close(port);
		unlink(link.c_str());
	}
}

// The command's end ends the run at once, whatever the simulator is doing
// on the line: pacing a slow line, waiting out its latency, or writing to a
// far end that reads nothing. Each of these held it for a minute or more
// after the command had gone.
TEST(Sim, EndsWithCommandWhileBusy)
{
	for (const busy_case &c : busy_cases) {
		std::string link = temp_path("zeduvar-sim-ends");
		unlink(link.c_str());
		std::vector<std::string> argv = {SIM};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.insert(argv.end(),
			    {"--link", link, "--", "/bin/sh", "-c", "echo $$; exec sleep 30"});
		program p = start_program(argv);
		pid_t command = static_cast<pid_t>(atoi(read_line(p).c_str()));
		ASSERT_GT(command, 0) << c.name;
		int port = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(port, 0) << c.name;
		std::string lines;
		for (int i = 0; i < (c.flood ? 5000 : 1); i++)
			lines += c.flood ? "AL~WHO\r\n" : "AL~RW_PTT01\r\n";
		ASSERT_GT(write(port, lines.data(), lines.size()), 0) << c.name;
		std::string seen = read_err_until(p, c.flood ? "<- " : "-> ", 5);
		ASSERT_NE(seen.find(c.flood ? "<- " : "-> "), std::string::npos) << c.name;
		kill(command, SIGTERM);
		double start = monotonic_seconds();
		program_result r = finish_program(p, 20);
		EXPECT_EQ(r.status, 128 + SIGTERM) << c.name << seen << r.err;
		EXPECT_LT(monotonic_seconds() - start, 2.0) << c.name;
		ASSERT_FALSE(log_lines(r.err).empty()) << c.name;
		EXPECT_EQ(log_lines(r.err).back().rfind("state: ", 0), 0U) << c.name;
		close(port);
		unlink(link.c_str());
	}
}

// A command that ends while its line waits out the latency ends the run then,
// not once the answer would have gone out, and what it wrote last is still
// logged and acted on: a whole line, and the start of one.
TEST(Sim, EndsWithCommandInLatency)
{
	program_result r = sim({"--baud", "0", "--latency", "15000"}, {TOOL, "ptt", "on"});
	EXPECT_EQ(r.status, 1);
	EXPECT_LT(r.seconds, 5.0);
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_FALSE(lines.empty()) << r.err;
	EXPECT_EQ(lines[0], "-> AL~RW_PTT01\\r\\n");
	EXPECT_EQ(r.err.find("<- "), std::string::npos) << r.err;

	r = sim({"--baud", "0", "--latency", "15000"},
		{"/bin/sh", "-c",
		 "printf 'AL~RW_PTT01\\r\\n' > \"$TARV_PORT\"; sleep 0.3; "
		 "printf 'AL~RW_RFM01\\r\\nAL~RW' > \"$TARV_PORT\""});
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(r.seconds, 5.0);
	EXPECT_EQ(log_lines(r.err),
		  (std::vector<std::string>{"-> AL~RW_PTT01\\r\\n", "-> AL~RW_RFM01\\r\\n",
					    "-> AL~RW",
					    "state: freq 14.200000 MHz (14200000 Hz), mode lsb, "
					    "ptt on, gain 0, power high"}))
		<< r.err;
}

// The port is raw, as a radio's is: a line written to it is neither echoed
// back nor translated, so with --echo it is repeated once, not forever.
TEST(Sim, PortStartsRaw)
{
	std::string link = temp_path("zeduvar-sim-raw");
	unlink(link.c_str());
	program server = start_program({SIM, "--baud", "0", "--echo", "--link", link});
	ASSERT_FALSE(read_line(server).empty());
	int port = open(link.c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(port, 0);
	struct termios t;
	ASSERT_EQ(tcgetattr(port, &t), 0);
	EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0U);
	EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0U);
	EXPECT_EQ(t.c_oflag & OPOST, 0U);
	ASSERT_EQ(write(port, "AL~WHO\r\n", 8), 8);
	std::string seen = read_err_until(server, "OK\\r\\n", 5);
	usleep(200000);
	close(port);
	kill(server.pid, SIGTERM);
	program_result r = finish_program(server, 5);
	std::vector<std::string> lines = log_lines(seen + r.err);
	ASSERT_EQ(lines.size(), 4U) << seen << r.err;
	EXPECT_EQ(lines[0], "-> AL~WHO\\r\\n");
	EXPECT_EQ(lines[1], "<- AL~WHO\\r\\n");
	EXPECT_EQ(lines[2], "<- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n");
}

// Started with stdout and stderr closed, the wire log never goes into the
// line: the command reads only the transceiver's answer.
TEST(Sim, ClosedStdioStaysOffTheLine)
{
	std::string trace = temp_path("zeduvar-sim-trace");
	program p = start_program({"/bin/sh", "-c",
				   "exec " + SIM + " --baud 0 -- /bin/sh -c '" + TOOL +
					   " -t who x > " + trace + "' >&- 2>&-"});
	EXPECT_EQ(finish_program(p, 5).status, 0);
	std::ifstream in(trace);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	unlink(trace.c_str());
}

// With --tcp and a command, the address comes first and goes to the
// command, in TARV_PORT with its kind in place of the one it inherited, so
// that a script tried against the simulator never reaches a real radio.
TEST(Sim, TcpHandsAddressToCommand)
{
	for (const char *kind : {"tcp", "rfc2217"}) {
		std::vector<std::string> argv = {SIM, "--tcp", "127.0.0.1:0"};
		if (std::string(kind) == "rfc2217")
			argv.push_back("--rfc2217");
		argv.insert(argv.end(), {"--", "/bin/sh", "-c",
					 "echo \"${TARV_PORT-unset}|$ZEDUVAR_SIM_TCP\""});
		program p = start_program(argv, {"TARV_PORT=/dev/ttyUSB0"});
		std::string address = read_line(p);
		program_result r = finish_program(p, 5);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0U) << address;
		EXPECT_EQ(r.out, std::string(kind) + ":" + address + "|" + address + "\n");
		EXPECT_EQ(log_lines(r.err),
			  (std::vector<std::string>{
				  "state: freq 14.200000 MHz (14200000 Hz), mode usb, "
				  "ptt off, gain 0, power high"}));
	}
}

// A line longer than the simulator keeps is dropped up to its CR LF: its
// tail is never taken for a command.
TEST(Sim, OverlongLineNeverAnswered)
{
	program_result r =
		sim({"--baud", "0"}, {"/bin/sh", "-c",
				      "head -c 4096 /dev/zero | tr '\\000' x > \"$TARV_PORT\"; "
				      "printf 'AL~RW_PTT01\\r\\n' > \"$TARV_PORT\""});
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 3U) << r.err;
	EXPECT_EQ(lines[0], "-> " + std::string(4096, 'x'));
	EXPECT_EQ(lines[1], "-> AL~RW_PTT01\\r\\n");
	EXPECT_NE(lines[2].find("ptt off"), std::string::npos) << lines[2];
}

// The link is removed on exit only while it is still the simulator's own.
TEST(Sim, KeepsLinkSomeoneElseMade)
{
	std::string link = temp_path("zeduvar-sim-relinked");
	unlink(link.c_str());
	program server = start_program({SIM, "--link", link});
	ASSERT_FALSE(read_line(server).empty());
	ASSERT_EQ(unlink(link.c_str()), 0);
	ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
	kill(server.pid, SIGTERM);
	EXPECT_EQ(finish_program(server, 5).status, 0);
	char target[PATH_MAX];
	ssize_t n = readlink(link.c_str(), target, sizeof target);
	EXPECT_EQ(std::string(target, static_cast<size_t>(n > 0 ? n : 0)), "/dev/null");
	unlink(link.c_str());
}

// The tune example releases PTT when it is killed during its keyed pause,
// by any of the signals a script meets.
TEST(Sim, TuneExampleReleasesPttWhenKilled)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		program server =
			start_program({SIM, "--baud", "0", "--", "/bin/sh", "-c",
				       "echo $$; exec " EXAMPLES_DIR "/tune.sh 7.074 usb 30"},
				      {"ZEDUVAR=" + TOOL});
		pid_t script = static_cast<pid_t>(atoi(read_line(server).c_str()));
		ASSERT_GT(script, 0);
		std::string seen = read_err_until(server, "OK\n", 10);
		ASSERT_NE(seen.find("-> AL~RW_PTT01"), std::string::npos) << seen;
		kill(script, sig);
		program_result r = finish_program(server, 10);
		EXPECT_EQ(r.status, 128 + sig) << sig << seen << r.err;
		std::vector<std::string> lines = log_lines(seen + r.err);
		ASSERT_GE(lines.size(), 2U) << seen << r.err;
		EXPECT_EQ(lines[lines.size() - 2], "<- OK\\r\\n") << sig;
		EXPECT_NE(lines.back().find("ptt off"), std::string::npos) << sig << lines.back();
		EXPECT_NE((seen + r.err).find("-> AL~RW_PTT00"), std::string::npos) << sig;
	}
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
	// The last run waits out every other's turn within the tool's 2 s, and
	// under an emulator each turn is slower.
	const size_t runs = static_cast<size_t>(20 / upper_bound_s(1));
	std::string script = "z=" + TOOL + "; pids=; for i in $(seq 1 " + std::to_string(runs) +
			     "); do $z freq $i & "
			     "pids=\"$pids $!\"; done; failed=0; for p in $pids; do "
			     "wait $p || failed=$((failed + 1)); done; exit $failed";
	program_result r = sim({}, {"/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_EQ(lines.size(), 2 * runs + 1) << r.err;
	std::set<std::string> sent;
	for (size_t i = 0; i < 2 * runs; i += 2) {
		EXPECT_EQ(lines[i].rfind("-> AL~RW_RXF", 0), 0U) << lines[i];
		sent.insert(lines[i]);
		EXPECT_EQ(lines[i + 1], "<- OK\\r\\n");
	}
	std::set<std::string> want;
	for (size_t mhz = 1; mhz <= runs; mhz++)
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

// A client that resets its connection while the answer is on its way
// ends that connection alone: the next one is served.
TEST(Sim, ClientGoneMidAnswerLeavesServing)
{
	// The answer waits out its latency; the reset comes first.
	program server = start_program({SIM, "--latency", "200", "--tcp", "127.0.0.1:0"});
	std::string address = read_line(server);
	int port = atoi(address.substr(address.rfind(':') + 1).c_str());
	for (int i = 0; i < 3; i++) {
		int gone = connect_to(port, upper_bound_s(5));
		ASSERT_GE(gone, 0);
		ASSERT_EQ(write(gone, "AL~WHO\r\n", 8), 8);
		struct linger reset = {1, 0};
		setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
		close(gone);
	}
	int next = connect_to(port, upper_bound_s(5));
	ASSERT_GE(next, 0);
	ASSERT_EQ(write(next, "AL~WHO\r\n", 8), 8);
	EXPECT_EQ(read_until(next, "OK\r\n", upper_bound_s(5)), "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	close(next);
	kill(server.pid, SIGTERM);
	EXPECT_EQ(finish_program(server, 5).status, 0);
}

// A refused value is named with its option, and the help only pointed
// at: a script's log should say what was wrong, not what could be right.
struct refused_case {
	std::vector<std::string> options;
	const char *message; // the line before "Try 'zeduvar-sim --help'."
};

const refused_case refused_cases[] = {
	{{"--baud", "fast"},
	 "zeduvar-sim: --baud wants bits per second from 0 to 4000000, not \"fast\""},
	{{"--baud", "-1"},
	 "zeduvar-sim: --baud wants bits per second from 0 to 4000000, not \"-1\""},
	{{"--baud", "4000001"},
	 "zeduvar-sim: --baud wants bits per second from 0 to 4000000, not \"4000001\""},
	{{"--range", "5"},
	 "zeduvar-sim: --range wants LO:HI, whole Hz from 0 to 2147483647 and LO not above HI, "
	 "not \"5\""},
	{{"--range", "5:1"},
	 "zeduvar-sim: --range wants LO:HI, whole Hz from 0 to 2147483647 and LO not above HI, "
	 "not \"5:1\""},
	{{"--range", "1-5"},
	 "zeduvar-sim: --range wants LO:HI, whole Hz from 0 to 2147483647 and LO not above HI, "
	 "not \"1-5\""},
	{{"--range", ":5"},
	 "zeduvar-sim: --range wants LO:HI, whole Hz from 0 to 2147483647 and LO not above HI, "
	 "not \":5\""},
	{{"--range", "1:2147483648"},
	 "zeduvar-sim: --range wants LO:HI, whole Hz from 0 to 2147483647 and LO not above HI, "
	 "not \"1:2147483648\""},
	{{"--latency", "x"},
	 "zeduvar-sim: --latency wants milliseconds from 0 to 60000, not \"x\""},
	{{"--latency", "60001"},
	 "zeduvar-sim: --latency wants milliseconds from 0 to 60000, not \"60001\""},
	{{"--tcp", "127.0.0.1"},
	 "zeduvar-sim: --tcp wants HOST:PORT, a port from 0 to 65535, not \"127.0.0.1\""},
	{{"--tcp", "127.0.0.1:65536"},
	 "zeduvar-sim: --tcp wants HOST:PORT, a port from 0 to 65535, not \"127.0.0.1:65536\""},
	{{"--tcp", ":7000"},
	 "zeduvar-sim: --tcp wants HOST:PORT, a port from 0 to 65535, not \":7000\""},
	{{"--tcp", "127.0.0.1:7000x"},
	 "zeduvar-sim: --tcp wants HOST:PORT, a port from 0 to 65535, not \"127.0.0.1:7000x\""},
	{{"--link", "/tmp/x", "--tcp", "127.0.0.1:0"},
	 "zeduvar-sim: --link /tmp/x and --tcp: a TCP port has no path to link to"},
	{{"--rfc2217", "--echo"}, "zeduvar-sim: --rfc2217 needs --tcp: telnet runs on a TCP port"},
	// getopt_long's own words, after the program's path as it was called.
	{{"--bogus"}, "unrecognized option '--bogus'"},
	{{"--baud"}, "option '--baud' requires an argument"},
};

TEST(Sim, RefusedValuesAreNamed)
{
	for (const refused_case &c : refused_cases) {
		// Without "--" after it, a lone "--baud" is the last word.
		std::vector<std::string> argv = {SIM};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		if (c.options.size() > 1)
			argv.insert(argv.end(), {"--", "/bin/true"});
		program_result r = run_program(argv);
		EXPECT_EQ(r.status, 10) << c.message;
		EXPECT_EQ(r.out, "") << c.message;
		// All of stderr: no usage text, and nothing ran, so no log either.
		std::string said = std::string(c.message) + "\nTry 'zeduvar-sim --help'.\n";
		if (said.rfind("zeduvar-sim: ", 0) == 0) {
			EXPECT_EQ(r.err, said);
			continue;
		}
		// getopt names the program by its argv[0], which an emulator's
		// wrapper does not pass on: the path is the built program's,
		// whichever it is.
		said = "zeduvar-sim: " + said;
		EXPECT_TRUE(r.err.size() > said.size() &&
			    r.err.compare(r.err.size() - said.size(), said.size(), said) == 0 &&
			    r.err.find('\n') == r.err.size() - said.size() + said.find('\n'))
			<< r.err;
	}
}

TEST(Sim, CommandThatCannotRun)
{
	program_result r = sim({}, {"/nonexistent/command"});
	EXPECT_EQ(r.status, 127);
	EXPECT_NE(r.err.find("zeduvar-sim: cannot run /nonexistent/command: No such file or "
			     "directory"),
		  std::string::npos)
		<< r.err;
}

} // namespace
