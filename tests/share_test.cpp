// SPDX-License-Identifier: MIT
// zeduvar-share end to end, with the simulator as the radio: programs
// polling and one-shot runs side by side, answers to their own client,
// PTT released when its program is gone, keyed too long or at a stop, bad
// clients, and the ptys' rights.
#include "common/wirelog.h"
#include "frozen_disk.h"
#include "serial/lockfile.h"
#include "share/gather.h"
#include "spawn.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string SHARE = ZEDUVAR_SHARE_BIN;
const std::string TOOL = ZEDUVAR_BIN;
const std::string IDENT = "ZEDUVAR-SIM 1.0\r\nOK\r\n";
const std::string OK = "OK\r\n";
// Upper time bounds leave room for load; under an emulator, more of it.
const double ROOM = *ZEDUVAR_EMULATOR != '\0' ? 4 : 1;

// One line of a wire log: its time, who (empty in the simulator's), the
// direction and the bytes as logged.
struct entry {
	double at;
	std::string who, dir, bytes;
};

std::vector<entry> parse_log(const std::string &err)
{
	std::vector<entry> log;
	size_t at = 0;
	for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = err.substr(at, nl - at);
		size_t dir = std::string::npos;
		for (const char *d : {" -> ", " <- ", " -- "})
			if (size_t i = line.find(d); i != std::string::npos && i < dir)
				dir = i;
		if (dir == std::string::npos || line.size() < 12 || line[4] != '.')
			continue;
		size_t who = line.find(' ', line.find_first_not_of(' '));
		entry e{atof(line.c_str()), "", line.substr(dir + 1, 2), line.substr(dir + 4)};
		if (who < dir)
			e.who = line.substr(who + 1, dir - who - 1);
		log.push_back(e);
	}
	return log;
}

// The radio, a simulator standing on a link in a folder of the test's own,
// and zeduvar-share on it.
struct station {
	std::string dir, radio;
	// How zeduvar-share is started: the built one unless a test says.
	std::vector<std::string> share_command = {SHARE};
	std::string port;                   // given as -p when not empty, else radio
	std::vector<std::string> share_env; // added to the test's environment
	program sim, share;
	std::string sim_err; // what was read of the simulator's log so far
	std::vector<std::string> out;

	explicit station(std::vector<std::string> sim_options = {})
	{
		char scratch[] = "/tmp/zeduvar-share-test.XXXXXX";
		dir = mkdtemp(scratch);
		radio = dir + "/radio";
		std::vector<std::string> argv = {SIM, "--link", radio};
		argv.insert(argv.end(), sim_options.begin(), sim_options.end());
		sim = start_program(argv);
		read_line(sim);
	}
	~station()
	{
		for (program *p : {&share, &sim})
			if (p->pid > 0) {
				kill(p->pid, SIGKILL);
				finish_program(*p);
			}
		std::string rm = "rm -rf '" + dir + "'";
		if (system(rm.c_str()) != 0)
			ADD_FAILURE() << rm;
	}
	std::string pty(const std::string &name) const { return dir + "/" + name; }

	// Starts zeduvar-share with args after "-p RADIO"; "{dir}" in them
	// stands for the folder. Returns once it has said where everything is.
	bool start(std::vector<std::string> args, const launch &how = {})
	{
		std::vector<std::string> argv = share_command;
		argv.insert(argv.end(), {"-p", port.empty() ? radio : port});
		for (std::string &a : args) {
			if (size_t at = a.find("{dir}"); at != std::string::npos)
				a.replace(at, 5, dir);
			argv.push_back(a);
		}
		share = start_program(argv, share_env, how);
		for (;;) {
			std::string line = read_line(share);
			if (line.empty())
				return false;
			out.push_back(line);
			if (line.rfind("port ", 0) == 0)
				return true;
		}
	}
	// Waits until the simulator has logged text; returns false after
	// timeout_s without it.
	bool sim_logged(const std::string &text, double timeout_s = 5)
	{
		if (sim_err.find(text) != std::string::npos)
			return true;
		sim_err += read_err_until(sim, text, timeout_s);
		return sim_err.find(text) != std::string::npos;
	}
	program_result stop_share(int sig = SIGTERM)
	{
		// Never kill(-1, ...): that would be every process there is.
		if (share.pid <= 0)
			return {};
		kill(share.pid, sig);
		program_result r = finish_program(share, 15);
		share.pid = -1;
		return r;
	}
	// Ends the simulator and returns its whole log.
	std::string stop_sim()
	{
		if (sim.pid <= 0)
			return sim_err;
		kill(sim.pid, SIGTERM);
		program_result r = finish_program(sim);
		sim.pid = -1;
		return sim_err + r.err;
	}
};

// A client holding its pty open, as a logger or a digital-mode program
// does. Raw, so that it reads the radio's bytes as they come.
struct client {
	int fd = -1;
	explicit client(const std::string &path) { fd = open(path.c_str(), O_RDWR | O_NOCTTY); }
	~client()
	{
		if (fd >= 0)
			close(fd);
	}
	void send(const std::string &line) const
	{
		EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
	}
};

// What a program polling at 10 Hz saw.
struct polled {
	int sent = 0, right = 0;
	std::vector<std::string> wrong;
	double slowest = 0;
};

// Polls on fd, a client's, until stop.
void poll_on(int fd, const std::string &line, const std::string &reply,
	     const std::atomic<bool> &stop, polled &result)
{
	while (!stop) {
		double start = monotonic_seconds();
		EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
		result.sent++;
		std::string got = read_until(fd, reply, 2);
		result.slowest = std::max(result.slowest, monotonic_seconds() - start);
		if (got == reply)
			result.right++;
		else
			result.wrong.push_back(got);
		double pause = start + 0.1 - monotonic_seconds();
		if (pause > 0)
			usleep(static_cast<useconds_t>(pause * 1e6));
	}
	// Nothing arrives that was not asked for.
	std::string extra = read_until(fd, "", 0.6);
	if (!extra.empty())
		result.wrong.push_back(extra);
}

void poll_radio(const std::string &path, const std::string &line, const std::string &reply,
		const std::atomic<bool> &stop, polled &result)
{
	client c(path);
	poll_on(c.fd, line, reply, stop, result);
}

// The poller was answered every time, and nothing else came.
void expect_served(const polled &p, int at_least)
{
	EXPECT_GE(p.sent, at_least);
	EXPECT_EQ(p.right, p.sent);
	for (const std::string &w : p.wrong)
		ADD_FAILURE() << "a poller got \"" << w << "\"";
}

// The simulator's answer to a line it logged, as its log shows it.
std::string answer_to(const std::string &logged)
{
	if (logged == "AL~WHO\\r\\n")
		return "ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n";
	return "OK\\r\\n";
}

// Every line the simulator received came whole, one of known, and every
// answered one was answered before the next line began.
void expect_one_at_a_time(const std::vector<entry> &log, const std::vector<std::string> &known,
			  const std::vector<std::string> &unanswered = {})
{
	for (size_t i = 0; i < log.size(); i++) {
		const entry &e = log[i];
		if (e.dir != "->")
			continue;
		bool silent = std::find(unanswered.begin(), unanswered.end(), e.bytes) !=
			      unanswered.end();
		EXPECT_TRUE(silent || std::find(known.begin(), known.end(), e.bytes) != known.end())
			<< "line " << i << ": " << e.bytes;
		if (silent)
			continue;
		ASSERT_LT(i + 1, log.size()) << e.bytes << " unanswered at the end";
		EXPECT_EQ(log[i + 1].dir, "<-") << "line " << i << ": " << e.bytes;
		EXPECT_EQ(log[i + 1].bytes, answer_to(e.bytes)) << "line " << i;
		if (i + 2 < log.size()) {
			EXPECT_GE(log[i + 2].at, log[i + 1].at) << "line " << i + 2 << " overlaps";
		}
	}
}

TEST(Share, HelpVersionAndUsage)
{
	program_result r = run_program({SHARE, "--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("Usage: zeduvar-share [-p port] [-l lines] [--pty path[,release]]...",
			      0),
		  0U)
		<< r.out;
	r = run_program({SHARE, "--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out,
		  "zeduvar-share version 1.0 - one radio for every program of the station\n");
	struct usage_case {
		std::vector<std::string> args;
		std::string says;
	};
	for (const usage_case &u : std::vector<usage_case>{
		     {{"-p", "/dev/null"}, "no --pty given"},
		     {{"--pty", "/tmp/x,keep"}, "unknown option \"keep\" (release)"},
		     {{"--pty", "/tmp/x", "--pty", "/tmp/x,release"}, "--pty /tmp/x given twice"},
		     {{"--pty", "/tmp/x", "--max-tx", "0"}, "--max-tx wants whole seconds"},
		     {{"--pty", "/tmp/x", "--max-tx", "1.5"}, "--max-tx wants whole seconds"},
		     {{"-p", "/tmp/x", "--pty", "/tmp/x"}, "--pty /tmp/x is the port itself"},
		     {{"--pty", "/tmp/x", "-l", "dtr,bogus"}, "-l: unknown item \"bogus\""},
		     {{"--pty", "/tmp/x", "stray"}, "unexpected argument \"stray\""},
		     {{"--bogus"}, "Try 'zeduvar-share --help'."},
		     {{"--tty", "rig0,ptt=cts"}, "--tty: unknown option \"ptt=cts\""},
		     {{"--tty", "../rig0"}, "--tty wants a device name for /dev"},
		     {{"--tty", ".rig0"}, "--tty wants a device name for /dev"},
		     {{"--tty", "rig0", "--tty", "rig0,release"}, "--tty rig0 given twice"},
		     {{"--tty", "rig0", "--quiet-open", "10001"},
		      "--quiet-open wants milliseconds"},
		     {{"--tty", "rig0", "--ptt", "cts"}, "--ptt wants cat, rts or dtr"},
		     {{"--tty", "rig0", "--ptt", "rts", "-l", "rts"}, "would key the radio"},
		     {{"--tty", "rig0", "--ptt", "dtr", "-l", "-hupcl"}, "-hupcl would leave"},
		     {{"--listen", "x"}, "--listen wants a port number from 0 to 65535, not \"x\""},
		     {{"--listen", "70000"}, "not \"70000\""},
		     {{"--listen", "::1:4000"}, "an IPv6 address goes in brackets"},
		     {{"--listen", "[::1]4000"}, "wants \":PORT\" after it"},
		     {{"--listen", ":4000"}, "--listen wants an address before \":\""},
		     {{"--listen", "4000,loud"},
		      "--listen: unknown option \"loud\" (rfc2217, release)"},
		     {{"--pty", "/tmp/x", "--silence", "0.01"},
		      "zeduvar-share: --silence 0.01: not a number of seconds from 0.05 to 10\n"},
		     {{"--pty", "/tmp/x", "--cap", "61"},
		      "zeduvar-share: --cap 61: not a number of seconds from 1 to 60\n"},
		     {{"--pty", "/tmp/x", "--cap", "1s"}, "--cap 1s: not a number of seconds"},
	     }) {
		std::vector<std::string> argv = {SHARE};
		argv.insert(argv.end(), u.args.begin(), u.args.end());
		r = run_program(argv);
		EXPECT_EQ(r.status, 10) << u.says;
		EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
	}
	// A variable is read as its option is, and the option stands in its
	// place, a wrong variable and all.
	r = run_program({SHARE, "--pty", "/tmp/x"}, {"TARV_SILENCE=fast"});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "zeduvar-share: TARV_SILENCE fast: not a number of seconds from 0.05 to "
			 "10\nTry 'zeduvar-share --help'.\n");
	r = run_program({SHARE, "-p", "/dev/zeduvar-none", "--pty", "/tmp/x", "--silence", "1"},
			{"TARV_SILENCE=fast"});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err.find("Can't open serial port /dev/zeduvar-none"), 0U) << r.err;
	// A port that cannot be opened is the tool's status and message.
	r = run_program({SHARE, "-p", "/dev/zeduvar-none", "--pty", "/tmp/zeduvar-share-none"});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port /dev/zeduvar-none - No such file or directory\n");
	EXPECT_EQ(access("/tmp/zeduvar-share-none", F_OK), -1);
}

// Where the kernel has no CUSE, as on this machine's if it has no
// /dev/cuse, --tty says what to load and what works instead.
TEST(Share, TtyWithoutCuseSaysWhatWorks)
{
	if (access("/dev/cuse", F_OK) == 0)
		GTEST_SKIP() << "this kernel has CUSE: the guest test serves --tty";
	program_result r = run_program({SIM, "--", SHARE, "--pty", "/tmp/zeduvar-share-nocuse",
					"--tty", "zeduvar-nocuse"});
	EXPECT_EQ(r.status, 10);
	EXPECT_NE(r.err.find("zeduvar-share: --tty zeduvar-nocuse: "), std::string::npos) << r.err;
	// Built without it, it says so instead.
	bool built = r.err.find("this kernel has no CUSE") != std::string::npos;
	EXPECT_TRUE(built || r.err.find("built without CUSE") != std::string::npos) << r.err;
	if (built) {
		EXPECT_NE(r.err.find("load the module cuse"), std::string::npos) << r.err;
	}
	EXPECT_NE(r.err.find("--pty"), std::string::npos) << r.err;
	EXPECT_EQ(access("/tmp/zeduvar-share-nocuse", F_OK), -1) << "its pty is taken away";
}

// Two programs poll at 10 Hz, each on its own pty, while one-shot runs and
// a sequence go through a third: every line reaches the radio whole and
// alone, and every answer only the program that asked.
TEST(Share, PollersRunsAndSequenceTakeTurns)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/logger,release", "--pty", "{dir}/digi", "--pty",
			     "{dir}/scripts"}));
	EXPECT_EQ(
		s.out,
		(std::vector<std::string>{
			"pty " + s.pty("logger") + " " + s.out[0].substr(s.out[0].rfind(' ') + 1),
			"pty " + s.pty("digi") + " " + s.out[1].substr(s.out[1].rfind(' ') + 1),
			"pty " + s.pty("scripts") + " " + s.out[2].substr(s.out[2].rfind(' ') + 1),
			"port " + s.radio}));
	std::atomic<bool> stop{false};
	polled who, freq;
	std::thread a(poll_radio, s.pty("logger"), "AL~WHO\r\n", IDENT, std::cref(stop),
		      std::ref(who));
	std::thread b(poll_radio, s.pty("digi"), "AL~RW_RXF14074000\r\n", OK, std::cref(stop),
		      std::ref(freq));
	std::string scripts = "TARV_PORT=" + s.pty("scripts");
	// The runs that are answered wait longer than the radio's silence, as
	// for a slow link: on a loaded machine the turn of a line queued behind
	// the pollers' can come later than 0.5 s, and the turns are the point.
	std::vector<std::string> patient = {scripts, "TARV_SILENCE=3"};
	std::string seq = s.dir + "/tune.seq";
	std::ofstream(seq) << "freq 7.074\nmode lsb\nptt on\nwait 0.2\nptt off\n";
	for (int round = 0; round < 3; round++) {
		program_result r = run_program({TOOL, "-r", "freq", "7.1"}, patient);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "OK\n");
		r = run_program({TOOL, "-t", "who", "x"}, patient);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, IDENT);
		r = run_program({TOOL, "-t", "power", "low"}, patient);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, OK);
		r = run_program({TOOL, "other", "nonsense"}, {scripts});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "ERROR\n");
		r = run_program({TOOL, "-r", "-f", seq}, patient);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "OK\n");
	}
	stop = true;
	a.join();
	b.join();
	for (const polled *p : {&who, &freq})
		expect_served(*p, 10);
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<entry> log = parse_log(s.stop_sim());
	expect_one_at_a_time(log,
			     {"AL~WHO\\r\\n", "AL~RW_RXF14074000\\r\\n", "AL~RW_RXF7100000\\r\\n",
			      "AL~RW_PWR01\\r\\n", "AL~RW_RXF7074000\\r\\n", "AL~RW_RFM01\\r\\n",
			      "AL~RW_PTT01\\r\\n", "AL~RW_PTT00\\r\\n"},
			     {"nonsense\\r\\n"});
	// zeduvar-share's own log names each line's client.
	std::vector<entry> own = parse_log(r.err);
	int logger = 0;
	for (const entry &e : own)
		logger += e.who == s.pty("logger") && e.dir == "->";
	EXPECT_EQ(logger, who.sent);
}

// A client of a release pty that keyed the radio and was killed: "ptt off"
// is on the wire soon after. The same on a pty without release leaves the
// radio keyed, as a script that keys it asks.
TEST(Share, ReleaseWhenItsProgramIsKilled)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/logger,release", "--pty", "{dir}/scripts"}));
	for (const char *name : {"scripts", "logger"}) {
		program keyer = start_program({"/bin/sh", "-c",
					       "exec 3<>\"$0\"; printf 'AL~RW_PTT01\\r\\n' >&3; "
					       "head -c 4 <&3 >/dev/null; "
					       "echo keyed; exec sleep 60",
					       s.pty(name)});
		ASSERT_GT(keyer.pid, 0);
		ASSERT_EQ(read_line(keyer), "keyed");
		double killed = monotonic_seconds();
		kill(keyer.pid, SIGKILL);
		finish_program(keyer);
		bool released =
			s.sim_logged("-> AL~RW_PTT00\\r\\n", strcmp(name, "logger") == 0 ? 2 : 0.5);
		double after = monotonic_seconds() - killed;
		if (strcmp(name, "scripts") == 0) {
			EXPECT_FALSE(released) << "released for a pty without release";
			continue;
		}
		EXPECT_TRUE(released);
		EXPECT_LT(after, 0.2 * ROOM);
	}
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("zeduvar-share -- " + s.pty("logger") +
			     " closed while keyed by it: ptt off"),
		  std::string::npos)
		<< r.err;
}

TEST(Share, MaxTxReleasesAfterItsTime)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts", "--max-tx", "1"}));
	double keyed = monotonic_seconds();
	program_result r = run_program({TOOL, "-p", s.pty("scripts"), "ptt", "on"});
	EXPECT_EQ(r.status, 0);
	ASSERT_TRUE(s.sim_logged("-> AL~RW_PTT00\\r\\n", 4));
	double after = monotonic_seconds() - keyed;
	EXPECT_GE(after, 1.0);
	EXPECT_LT(after, 1.0 + 0.6 * ROOM);
	r = s.stop_share();
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("zeduvar-share -- keyed for 1 s: ptt off"), std::string::npos)
		<< r.err;
	// Released and acknowledged once; the stop had nothing left to do.
	EXPECT_EQ(r.err.find("stopping while keyed"), std::string::npos) << r.err;
}

// A log to a regular file, as a service's "2>>FILE" gives it: written as
// it goes, by the log's writer process, and all of it, where zeduvar-share
// used to keep it until its end and lose what passed 64 KiB.
TEST(Share, LogToAFileAsItGoes)
{
	station s({"--baud", "0"});
	std::string log = s.dir + "/log";
	s.share_command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + log, SHARE};
	ASSERT_TRUE(s.start({"--pty", "{dir}/a"}));
	client c(s.pty("a"));
	const std::string answer = "ZEDUVAR-SIM 1.0\r\nOK\r\n";
	c.send("AL~WHO\r\n");
	EXPECT_EQ(read_until(c.fd, answer, 5), answer);
	bool seen = false;
	for (double end = monotonic_seconds() + upper_bound_s(10);
	     !seen && monotonic_seconds() < end; usleep(10000))
		seen = read_file(log).find("<- ZEDUVAR-SIM") != std::string::npos;
	EXPECT_TRUE(seen) << "nothing in the log while zeduvar-share runs";
	// About 90 KiB of log, and less of the simulator's, which nobody reads.
	const int more = 700;
	for (int i = 0; i < more; i++) {
		c.send("AL~WHO\r\n");
		ASSERT_EQ(read_until(c.fd, answer, 5), answer) << i;
	}
	EXPECT_EQ(s.stop_share().status, 0);
	std::string told = read_file(log);
	int answers = 0;
	for (size_t at = 0; (at = told.find("<- ZEDUVAR-SIM", at)) != std::string::npos; at++)
		answers++;
	EXPECT_EQ(answers, more + 1);
	EXPECT_NE(told.find("stopped by signal TERM"), std::string::npos) << told.size();
}

// Where its ports are, to a regular file as a service's ">FILE" gives it:
// told at once, for a script that reads the file to find them (a port
// that --listen picked above all), where zeduvar-share used to keep the
// lines until its end.
TEST(Share, WhereToAFileAtOnce)
{
	station s({"--baud", "0"});
	std::string where = s.dir + "/where";
	s.share = start_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + where, SHARE, "-p",
				 s.radio, "--pty", s.pty("a"), "--listen", "127.0.0.1:0"});
	std::string told;
	for (double end = monotonic_seconds() + upper_bound_s(10);
	     told.find("port ") == std::string::npos && monotonic_seconds() < end; usleep(10000))
		told = read_file(where);
	ASSERT_NE(told.find("port " + s.radio + "\n"), std::string::npos)
		<< "nothing in the file while zeduvar-share runs: " << told;
	EXPECT_EQ(told.rfind("pty " + s.pty("a") + " /dev/pts/", 0), 0U) << told;
	size_t at = told.find("listen 127.0.0.1:");
	ASSERT_NE(at, std::string::npos) << told;
	std::string address = told.substr(at + 7, told.find('\n', at) - at - 7);
	for (const std::string &port : {s.pty("a"), "tcp:" + address}) {
		program_result r = run_program({TOOL, "-t", "-p", port, "who", "x"});
		EXPECT_EQ(r.out, IDENT) << port << r.err;
	}
	EXPECT_EQ(s.stop_share().status, 0);
}

// A log on a frozen file system: zeduvar-share serves on while its log's
// writer waits for the thaw, and the log reaches the file then, all of it.
TEST(Share, FrozenLogHoldsNothing)
{
	frozen_disk disk;
	if (!disk.why_not.empty())
		GTEST_SKIP() << disk.why_not;
	std::string log = disk.mount + "/share.log";
	station s({"--baud", "0"});
	s.share_command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + log, SHARE};
	ASSERT_TRUE(s.start({"--pty", "{dir}/a"}));
	ASSERT_TRUE(disk.freeze());
	client c(s.pty("a"));
	const int sent = 50;
	for (int i = 0; i < sent; i++) {
		c.send("AL~WHO\r\n");
		ASSERT_EQ(read_until(c.fd, IDENT, 2), IDENT) << i;
	}
	disk.thaw();
	EXPECT_EQ(s.stop_share().status, 0);
	std::string told = read_file(log);
	int answers = 0;
	for (size_t at = 0; (at = told.find("<- ZEDUVAR-SIM", at)) != std::string::npos; at++)
		answers++;
	EXPECT_EQ(answers, sent);
	EXPECT_NE(told.find("stopped by signal TERM"), std::string::npos) << told.size();
}

// Stopped while a writer waits on a frozen file system, zeduvar-share lets
// go of the port and then waits for the writer; a later signal ends that
// wait as it ends any program, and the writer, which holds no port, still
// writes everything at the thaw.
TEST(Share, FrozenWriterLetsASignalEndIt)
{
	const struct {
		const char *redirect; // the stream on the frozen disk
		const char *told;     // what it holds once thawed
	} rows[] = {
		{">>", "port "},
		{"2>>", "stopped by signal TERM"},
	};
	for (const auto &row : rows) {
		frozen_disk disk;
		if (!disk.why_not.empty())
			GTEST_SKIP() << disk.why_not;
		station s({"--baud", "0"});
		// Made before the freeze, which would hold its creation.
		std::string file = disk.mount + "/share";
		close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
		ASSERT_TRUE(disk.freeze());
		s.share = start_program({"/bin/sh", "-c",
					 std::string("exec \"$0\" \"$@\" ") + row.redirect + file,
					 SHARE, "-p", s.radio, "--pty", s.pty("a")});
		program_result r = run_program(
			{"/bin/sh", "-c", "while ! [ -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"",
			 s.pty("a"), TOOL, "-p", s.pty("a"), "who", "x"});
		EXPECT_EQ(r.status, 0) << row.redirect << r.err;
		kill(s.share.pid, SIGTERM);
		int status = -1;
		for (double end = monotonic_seconds() + upper_bound_s(3);
		     monotonic_seconds() < end && waitpid(s.share.pid, &status, WNOHANG) == 0;
		     usleep(50000))
			kill(s.share.pid, SIGTERM);
		EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status))
			<< row.redirect << ": still waiting for its writer";
		disk.thaw();
		if (status == -1)
			kill(s.share.pid, SIGKILL);
		finish_program(s.share);
		s.share.pid = -1;
		std::string told;
		for (double end = monotonic_seconds() + upper_bound_s(3);
		     told.find(row.told) == std::string::npos && monotonic_seconds() < end;
		     usleep(10000))
			told = read_file(file);
		EXPECT_NE(told.find(row.told), std::string::npos) << row.redirect << told;
	}
}

// Held by zeduvar-share, the port is busy for a direct run; stopped while
// keyed, it releases the radio, and leaves no link, lock or hold behind.
TEST(Share, StopWhileKeyedReleasesAndLeavesNothing)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	program_result r = run_program({TOOL, "-p", s.radio, "who", "?"});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err.rfind("Can't open serial port " + s.radio + " - Device or resource busy\n",
			      0),
		  0U)
		<< r.err;
	// The tool names the holder; under an emulator the process's name is
	// the emulator's, its PID still zeduvar-share's.
	std::string holder = under_emulator() ? "" : "zeduvar-share ";
	EXPECT_NE(r.err.find("held by " + holder), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("(pid " + std::to_string(s.share.pid) + ")\n"), std::string::npos)
		<< r.err;
	r = run_program({TOOL, "-p", s.pty("scripts"), "ptt", "on"});
	EXPECT_EQ(r.status, 0);
	pid_t share_pid = s.share.pid;
	r = s.stop_share(SIGTERM);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("zeduvar-share -- stopping while keyed: ptt off"), std::string::npos);
	struct stat st;
	EXPECT_NE(lstat(s.pty("scripts").c_str(), &st), 0);
	for (const char *dir : {"/run/lock", "/var/lock"}) {
		DIR *d = opendir(dir);
		// Read as the tool reads them: another test may have put a FIFO
		// there, whose open would wait for a writer.
		for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
			if (strncmp(e->d_name, "LCK.", 4) == 0) {
				EXPECT_NE(read_lock(dirfd(d), e->d_name), share_pid)
					<< dir << "/" << e->d_name << " left";
			}
		}
		if (d != nullptr)
			closedir(d);
	}
	r = run_program({TOOL, "-p", s.radio, "-t", "who", "?"});
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(r.seconds, 1.0 * ROOM);
	std::string sim = s.stop_sim();
	EXPECT_NE(sim.find("ptt off, gain 0"), std::string::npos) << sim;
}

// Clients that misbehave: 1 MB without a newline, one that never reads,
// one that opens and closes its pty in a loop leaving half a line, one that
// sends binary. A poller beside them is served on time throughout.
TEST(Share, BadClientsHoldNobodyUp)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/poller", "--pty", "{dir}/long", "--pty", "{dir}/deaf",
			     "--pty", "{dir}/flicker", "--pty", "{dir}/binary"}));
	std::atomic<bool> stop{false};
	polled who;
	std::thread poller(poll_radio, s.pty("poller"), "AL~WHO\r\n", IDENT, std::cref(stop),
			   std::ref(who));
	std::thread flood([&] {
		client c(s.pty("long"));
		std::string block(64 * 1024, 'x');
		for (int i = 0; i < 16; i++)
			c.send(block);
	});
	std::thread deaf([&] {
		client c(s.pty("deaf"));
		for (int i = 0; i < 200; i++)
			c.send("AL~RW_RXF14200000\r\n");
	});
	std::thread flicker([&] {
		for (int i = 0; i < 300; i++) {
			client c(s.pty("flicker"));
			if (i % 30 == 0)
				c.send("AL~RW_RXF14200000\r\n");
		}
	});
	std::string noise;
	std::thread binary([&] {
		client c(s.pty("binary"));
		for (int i = 0; i < 600; i++)
			if (char b = static_cast<char>((i * 37 + 11) & 0xff); b != '\n')
				noise += b;
		c.send(noise);
		c.send("\n\x01\xfe\xff\r\n");
	});
	flood.join();
	deaf.join();
	flicker.join();
	binary.join();
	sleep(2);
	stop = true;
	poller.join();
	EXPECT_GE(who.sent, 5);
	EXPECT_EQ(who.right, who.sent);
	for (const std::string &w : who.wrong)
		ADD_FAILURE() << "the poller got \"" << w << "\"";
	// Behind every other client's line at most: one silence of 0.5 s.
	EXPECT_LT(who.slowest, 1.5 * ROOM);
	// A run after the flicker gets its own answer and nothing else.
	program_result run = run_program({TOOL, "-t", "-p", s.pty("flicker"), "who", "?"});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, IDENT);
	double asked = monotonic_seconds();
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(monotonic_seconds() - asked, 11.0);
	EXPECT_NE(r.err.find(s.pty("long") + " -- a line over 1000 bytes: dropped up to its LF"),
		  std::string::npos);
	std::vector<entry> log = parse_log(s.stop_sim());
	std::vector<std::string> lines;
	for (const entry &e : log)
		if (e.dir == "->" && e.bytes != "AL~WHO\\r\\n" &&
		    e.bytes != "AL~RW_RXF14200000\\r\\n")
			lines.push_back(e.bytes);
	// Only the binary client's lines, each whole: the long one never came.
	char logged[4 * 1024];
	noise += '\n';
	escape_bytes(noise.data(), noise.size(), logged, sizeof logged);
	EXPECT_EQ(lines, (std::vector<std::string>{logged, "\\x01\\xFE\\xFF\\r\\n"}));
	expect_one_at_a_time(log, {"AL~WHO\\r\\n", "AL~RW_RXF14200000\\r\\n"}, lines);
}

// A client that leaves half a line behind: the next one's line is its own.
TEST(Share, HalfALineLeftBehindIsDropped)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	{
		client c(s.pty("scripts"));
		c.send("AL~RW_PT");
	}
	usleep(200000);
	client c(s.pty("scripts"));
	c.send("AL~WHO\r\n");
	EXPECT_EQ(read_until(c.fd, IDENT, 2), IDENT);
	program_result r = s.stop_share();
	EXPECT_NE(r.err.find(s.pty("scripts") + " -- gone: dropped 8 bytes of an unfinished line"),
		  std::string::npos)
		<< r.err;
}

// A reader of the log that stops for a while loses the lines it did not
// take, never the log: once it reads again, the new lines reach it, whole.
TEST(Share, LogReaderThatPausesGetsItBack)
{
	station s({"--baud", "0"});
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	// Small enough for a few dozen lines, so that the pause fills it.
	ASSERT_GT(fcntl(s.share.err, F_SETPIPE_SZ, 4096), 0);
	client c(s.pty("scripts"));
	for (int i = 0; i < 100; i++) {
		c.send("AL~WHO\r\n");
		ASSERT_EQ(read_until(c.fd, IDENT, 2), IDENT) << i;
	}
	std::string paused;
	char buf[4096];
	for (struct pollfd p = {s.share.err, POLLIN, 0};
	     poll(&p, 1, 100) > 0 && (p.revents & POLLIN);) {
		ssize_t n = read(s.share.err, buf, sizeof buf);
		if (n <= 0)
			break;
		paused.append(buf, static_cast<size_t>(n));
	}
	c.send("AL~RW_RXF7074000\r\n");
	EXPECT_EQ(read_until(c.fd, OK, 2), OK);
	std::string line = s.pty("scripts") + " -> AL~RW_RXF7074000\\r\\n\n";
	std::string after = read_err_until(s.share, line);
	EXPECT_NE(after.find(line), std::string::npos) << after;
	// Lines were lost, none was cut.
	std::string all = paused + after.substr(0, after.rfind('\n') + 1);
	EXPECT_EQ(parse_log(all).size(),
		  static_cast<size_t>(std::count(all.begin(), all.end(), '\n')))
		<< all;
	EXPECT_EQ(s.stop_share().status, 0);
}

// A program that wrote its lines and went before their answers came: the
// next program on the pty reads only the answer to its own line.
TEST(Share, AnswersToAProgramGoneReachNobody)
{
	station s({"--latency", "300"});
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	{
		client c(s.pty("scripts"));
		// The unfinished tail tells when zeduvar-share has seen it go.
		c.send("AL~RW_PTT01\r\nAL~RW_PTT00\r\nAL");
	}
	ASSERT_NE(read_err_until(s.share, "gone: dropped 2 bytes").find("gone"), std::string::npos);
	client c(s.pty("scripts"));
	c.send("AL~WHO\r\n");
	// All it reads: an answer meant for the program gone would come first.
	EXPECT_EQ(read_until(c.fd, "", 2), IDENT);
	EXPECT_EQ(s.stop_share().status, 0);
	EXPECT_TRUE(s.sim_logged("-> AL~WHO\\r\\n"));
}

// A program that opens the pty while zeduvar-share is still putting it
// back for the one before is served all the same.
TEST(Share, NextProgramRightBehindTheLast)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	auto last = std::make_unique<client>(s.pty("scripts"));
	for (int round = 0; round < 20; round++) {
		last->send("AL~WHO\r\n");
		ASSERT_EQ(read_until(last->fd, IDENT, 2), IDENT) << "round " << round;
		// Left with an unfinished line, which is logged as it is put back.
		last->send("x");
		last.reset();
		ASSERT_NE(read_err_until(s.share, "gone: dropped 1 bytes").find("gone"),
			  std::string::npos);
		last = std::make_unique<client>(s.pty("scripts"));
	}
	EXPECT_EQ(s.stop_share().status, 0);
}

// The real port keeps its own line whatever a client does to its pty.
TEST(Share, ClientsSettingsStayOnTheirPty)
{
	station s;
	ASSERT_TRUE(s.start({"-l", "-dtr,-rts", "--pty", "{dir}/logger"}));
	client c(s.pty("logger"));
	struct termios t;
	ASSERT_EQ(tcgetattr(c.fd, &t), 0);
	EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0U) << "the pty starts raw";
	cfsetspeed(&t, B4800);
	// Echo set as on a terminal: on the pty it would send each answer back
	// as a line of the client's.
	t.c_lflag |= ECHO | ECHONL | ICANON;
	t.c_cflag |= PARENB;
	ASSERT_EQ(tcsetattr(c.fd, TCSANOW, &t), 0);
	c.send("AL~WHO\r\n");
	EXPECT_EQ(read_until(c.fd, IDENT, 2), IDENT);
	c.send("AL~RW_RXF7074000\r\n");
	EXPECT_EQ(read_until(c.fd, OK, 2), OK);
	int radio = open(s.radio.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(radio, 0);
	struct termios line;
	ASSERT_EQ(tcgetattr(radio, &line), 0);
	close(radio);
	EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
	EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
	program_result r = s.stop_share();
	// A pty has no modem lines, which goes without saying; a real port
	// gets them as -l says.
	EXPECT_EQ(r.err.find("Can't set modem lines"), std::string::npos) << r.err;
	std::vector<std::string> lines;
	for (const entry &e : parse_log(s.stop_sim()))
		if (e.dir == "->")
			lines.push_back(e.bytes);
	EXPECT_EQ(lines, (std::vector<std::string>{"AL~WHO\\r\\n", "AL~RW_RXF7074000\\r\\n"}));
}

// CPU seconds a running process has used, from /proc.
double cpu_seconds_of(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// Past the name in parentheses, utime and stime are the 12th and 13th.
	std::istringstream rest(stat.substr(stat.rfind(')') + 2));
	std::string field;
	double ticks = 0;
	for (int i = 1; i <= 13 && rest >> field; i++)
		if (i >= 12)
			ticks += atof(field.c_str());
	return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A port whose reads end, /dev/null as the tool takes it, never answers:
// each line ends in silence, and the end of its input is not read again
// and again.
TEST(Share, PortThatEndsIsNotSpunOn)
{
	station s;
	program share = start_program({SHARE, "-p", "/dev/null", "--pty", s.pty("scripts")});
	std::string line;
	while (!(line = read_line(share)).empty() && line.rfind("port ", 0) != 0)
		;
	ASSERT_EQ(line, "port /dev/null");
	double cpu = cpu_seconds_of(share.pid);
	client c(s.pty("scripts"));
	c.send("AL~WHO\r\n");
	EXPECT_EQ(read_until(c.fd, "", 1), "");
	EXPECT_LT(cpu_seconds_of(share.pid) - cpu, 0.2);
	kill(share.pid, SIGTERM);
	program_result r = finish_program(share);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find(s.pty("scripts") + " -- not acknowledged: 500 ms of silence"),
		  std::string::npos)
		<< r.err;
}

// A link left by a run that was killed is taken over; anything else at a
// PATH is refused, and what was made is removed again.
TEST(Share, LinksOfItsOwnOnly)
{
	station s;
	ASSERT_EQ(symlink("/dev/pts/9999", s.pty("stale").c_str()), 0);
	ASSERT_TRUE(s.start({"--pty", "{dir}/stale"}));
	char target[64] = {};
	ASSERT_GT(readlink(s.pty("stale").c_str(), target, sizeof target - 1), 0);
	EXPECT_EQ(s.out[0], "pty " + s.pty("stale") + " " + target);
	EXPECT_EQ(s.stop_share().status, 0);

	std::ofstream(s.pty("file")) << "mine\n";
	program_result r = run_program(
		{SHARE, "-p", s.radio, "--pty", s.pty("first"), "--pty", s.pty("file")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("zeduvar-share: cannot link " + s.pty("file")), std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("File exists"), std::string::npos);
	struct stat st;
	EXPECT_NE(lstat(s.pty("first").c_str(), &st), 0) << "the first link stayed";
	EXPECT_EQ(stat(s.pty("file").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Two PATHs, or a PATH and the port, that are one however they are spelt:
// refused before anything is made, and the simulator's link is left as
// it was.
TEST(Share, OnePathForOnePty)
{
	station s;
	ASSERT_EQ(mkdir(s.pty("sub").c_str(), 0755), 0);
	ASSERT_EQ(symlink(s.dir.c_str(), s.pty("sub/up").c_str()), 0);
	struct path_case {
		std::vector<std::string> args;
		std::string says;
	};
	for (const path_case &p : std::vector<path_case>{
		     {{"--pty", "{dir}/./radio"}, "--pty {dir}/./radio is the port itself"},
		     {{"--pty", "{dir}/a", "--pty", "{dir}//a"}, "--pty {dir}//a is --pty {dir}/a"},
		     {{"--pty", "{dir}/a", "--pty", "{dir}/sub/../a"},
		      "--pty {dir}/sub/../a is --pty {dir}/a"},
		     {{"--pty", "{dir}/sub/up/a", "--pty", "{dir}/b", "--pty", "{dir}/a"},
		      "--pty {dir}/a is --pty {dir}/sub/up/a"},
	     }) {
		auto in_dir = [&](std::string text) {
			for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
				text.replace(at, 5, s.dir);
			return text;
		};
		std::vector<std::string> argv = {SHARE, "-p", s.radio};
		for (const std::string &a : p.args)
			argv.push_back(in_dir(a));
		std::string says = in_dir(p.says);
		program_result r = run_program(argv);
		EXPECT_EQ(r.status, 10) << says;
		EXPECT_EQ(r.err, "zeduvar-share: " + says + "\n");
		struct stat st;
		for (const char *name : {"a", "b"})
			EXPECT_NE(lstat(s.pty(name).c_str(), &st), 0) << name << " left, " << says;
		char target[64] = {};
		EXPECT_GT(readlink(s.radio.c_str(), target, sizeof target - 1), 0);
		EXPECT_EQ(strncmp(target, "/dev/pts/", 9), 0) << target;
	}
	program_result r = run_program({TOOL, "-t", "-p", s.radio, "who", "?"});
	EXPECT_EQ(r.out, IDENT);
}

// Copies of the tool and of zeduvar-share that user nobody can run
// wherever the build is. They are the programs themselves, started
// through the emulator under one: the wrapper it is otherwise started
// through would lead back into the build.
struct nobody_copies {
	std::string dir;
	nobody_copies()
	{
		char tmpl[] = "/tmp/zeduvar-share-nobody-XXXXXX";
		dir = mkdtemp(tmpl);
		chmod(dir.c_str(), 0755);
		for (const char *from : {ZEDUVAR_REAL_BIN, ZEDUVAR_REAL_SHARE_BIN}) {
			std::string to = dir + "/" + basename_of(from);
			std::ifstream in(from, std::ios::binary);
			std::ofstream(to, std::ios::binary) << in.rdbuf();
			chmod(to.c_str(), 0755);
		}
	}
	~nobody_copies()
	{
		for (const char *name : {"zeduvar", "zeduvar-share"})
			unlink((dir + "/" + name).c_str());
		rmdir(dir.c_str());
	}
	static std::string basename_of(const std::string &path)
	{
		return path.substr(path.rfind('/') + 1);
	}
	// The command that runs the copy of name.
	std::vector<std::string> command(const std::string &name) const
	{
		std::vector<std::string> argv;
		std::istringstream words(ZEDUVAR_EMULATOR);
		for (std::string w; words >> w;)
			argv.push_back(w);
		argv.push_back(dir + "/" + name);
		return argv;
	}
};
const nobody_copies for_nobody;

gid_t unused_gid()
{
	for (gid_t g = 54321; g > 1000; g--)
		if (getgrgid(g) == nullptr)
			return g;
	return 0;
}

// The ptys take the port's group and mode: a user outside the group cannot
// open them, one inside can.
TEST(Share, OnlyThePortsGroupGetsIn)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change users and groups";
	station s;
	gid_t group = unused_gid();
	ASSERT_NE(group, 0U);
	ASSERT_EQ(chown(s.radio.c_str(), 0, group), 0);
	ASSERT_EQ(chmod(s.radio.c_str(), 0660), 0);
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	struct stat st;
	ASSERT_EQ(stat(s.pty("scripts").c_str(), &st), 0);
	EXPECT_EQ(st.st_gid, group);
	EXPECT_EQ(st.st_mode & 0777, 0660U);
	ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
	launch outside;
	outside.unprivileged = true;
	std::vector<std::string> tool = for_nobody.command("zeduvar");
	std::vector<std::string> argv = tool;
	argv.insert(argv.end(), {"-p", s.pty("scripts"), "who", "?"});
	program p = start_program(argv, {}, outside);
	program_result r = finish_program(p);
	EXPECT_EQ(r.status, 10);
	EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
	launch inside = outside;
	inside.groups = {group};
	argv = tool;
	argv.insert(argv.end(), {"-t", "-p", s.pty("scripts"), "who", "?"});
	p = start_program(argv, {}, inside);
	r = finish_program(p);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, IDENT);
	EXPECT_EQ(s.stop_share().status, 0);
}

// A program that makes its port exclusive (TIOCEXCL) has it to itself
// until it closes it: a serial port forgets that at its last close, and so
// must a pty, or nobody but root could open it again for as long as
// zeduvar-share runs. Root undoes it; any other user moves the link to a
// new pty, and so while the pty of a program gone before them is still
// being read.
TEST(Share, ExclusiveUseEndsWithItsProgram)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change users and groups";
	for (auto [as_root, backlog] : {std::pair{true, false}, {false, false}, {false, true}}) {
		station s({"--silent"});
		gid_t group = unused_gid();
		ASSERT_NE(group, 0U);
		ASSERT_EQ(chown(s.radio.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(s.radio.c_str(), 0660), 0);
		ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
		launch user;
		user.unprivileged = !as_root;
		user.groups = {group};
		s.share_command = for_nobody.command("zeduvar-share");
		ASSERT_TRUE(s.start({"--pty", "{dir}/logger"}, user));
		if (backlog) {
			// Lines the radio does not answer, 0.5 s of silence each, more
			// than are gathered at once: the pty is left behind with them.
			{
				client c(s.pty("logger"));
				for (int i = 0; i < 10; i++)
					c.send(std::string(LINE_LIMIT - 3, 'x') + "\r\n");
			}
			std::string said = read_err_until(s.share, "gone with bytes unread: now");
			ASSERT_NE(said.find("gone with bytes unread: now"), std::string::npos)
				<< said;
		}
		// Each round is a program of the port's group that opens the pty,
		// as soon as zeduvar-share lets it, and makes it its own.
		for (int round = 0; round < 3; round++) {
			pid_t pid = fork();
			if (pid == 0) {
				if (setgroups(1, &group) != 0 || setgid(65534) != 0 ||
				    setuid(65534) != 0)
					_exit(126);
				int fd = -1;
				for (int tries = 0; fd < 0 && tries < 100; tries++)
					if ((fd = open(s.pty("logger").c_str(),
						       O_RDWR | O_NOCTTY)) < 0)
						usleep(10000);
				if (fd < 0)
					_exit(errno == EBUSY ? 3 : 2);
				_exit(ioctl(fd, TIOCEXCL) == 0 ? 0 : 4);
			}
			int status = -1;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			ASSERT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), 0) << (as_root ? "root" : "nobody")
							  << ", round " << round << " (3: busy)";
		}
		program_result r = s.stop_share();
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err.find("left exclusive by its program: now /dev/pts/") !=
				  std::string::npos,
			  !as_root)
			<< r.err;
		struct stat st;
		EXPECT_NE(lstat(s.pty("logger").c_str(), &st), 0) << "the link stayed";
	}
}

// Run by a user who cannot give the ptys the port's group, zeduvar-share
// says so and keeps them to that user alone.
TEST(Share, WithoutThePortsGroupOnlyItsUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change users and groups";
	station s;
	gid_t group = unused_gid();
	ASSERT_EQ(chown(s.radio.c_str(), 0, group), 0);
	ASSERT_EQ(chmod(s.radio.c_str(), 0666), 0);
	ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
	launch nobody;
	nobody.unprivileged = true;
	s.share_command = for_nobody.command("zeduvar-share");
	ASSERT_TRUE(s.start({"--pty", "{dir}/mine"}, nobody));
	struct stat st;
	ASSERT_EQ(stat(s.pty("mine").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600U);
	EXPECT_EQ(st.st_uid, 65534U);
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(
		r.err.find("zeduvar-share: " + s.pty("mine") + ": cannot give it the group " +
			   std::to_string(group) +
			   " of the port (Operation not permitted): only its owner can open it\n"),
		std::string::npos)
		<< r.err;
}

// A program that leaves more than zeduvar-share has room for gathered,
// with a "ptt on" among it on a release pty, then a one-shot writer, then
// a run: what the first wrote is served, its "ptt on" never, and each
// later program is served as itself. Each leaves an unfinished byte, for
// the log to say when it is read to its end: a program that opens the pty
// before zeduvar-share has seen the last one close it is taken for that
// one, as the manual page says.
TEST(Share, ProgramGoneWithABacklogIsNotTheNext)
{
	station s({"--baud", "0"});
	ASSERT_TRUE(s.start({"--pty", "{dir}/logger,release"}));
	// Two long lines the radio does not answer fill what is gathered, and
	// keep it full past the program's close, for 0.5 s of silence each.
	std::string longest = std::string(LINE_LIMIT - 3, 'x') + "\r\n";
	std::string backlog;
	for (int i = 0; i < 20; i++)
		backlog += "AL~RW_RXF" + std::to_string(7000000 + i) + "\r\n";
	{
		client c(s.pty("logger"));
		c.send(longest + longest + backlog + "AL~RW_PTT01\r\ny");
	}
	std::string log = read_err_until(s.share, "gone: dropped 1 bytes", 10);
	ASSERT_NE(log.find("gone: dropped 1 bytes"), std::string::npos) << log;
	program_result r = run_program(
		{"/bin/sh", "-c", "printf 'AL~RW_RXF7200000\\r\\nz' > \"$0\"", s.pty("logger")});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string more = read_err_until(s.share, "gone: dropped 1 bytes");
	ASSERT_NE(more.find("gone: dropped 1 bytes"), std::string::npos) << more;
	// Its answer first, so that the run waits for nobody else's.
	if (more.find("-> AL~RW_RXF7200000") == std::string::npos)
		more += read_err_until(s.share, "-> AL~RW_RXF7200000");
	more += read_err_until(s.share, "<- OK");
	ASSERT_NE(more.find("<- OK", more.find("-> AL~RW_RXF7200000")), std::string::npos) << more;
	r = run_program({TOOL, "-t", "-p", s.pty("logger"), "who", "?"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, IDENT);
	EXPECT_TRUE(s.sim_logged("-> AL~WHO\\r\\n"));
	r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	log += more + r.err;
	EXPECT_NE(log.find(s.pty("logger") + " -- gone with bytes unread: now /dev/pts/"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find(s.pty("logger") + " -- gone: its \"ptt on\" not sent"),
		  std::string::npos)
		<< log;
	std::vector<std::string> lines;
	for (const entry &e : parse_log(s.stop_sim()))
		if (e.dir == "->")
			lines.push_back(e.bytes);
	std::string logged = std::string(LINE_LIMIT - 3, 'x') + "\\r\\n";
	std::vector<std::string> want = {logged, logged};
	for (int i = 0; i < 20; i++)
		want.push_back("AL~RW_RXF" + std::to_string(7000000 + i) + "\\r\\n");
	want.push_back("AL~RW_RXF7200000\\r\\n");
	want.push_back("AL~WHO\\r\\n");
	EXPECT_EQ(lines, want);
}

// A program that leaves its pty spoiled: output stopped, another line
// discipline, settings a terminal program leaves. The next program finds
// it as the first did, and is served.
TEST(Share, EachProgramFindsItsPtyNew)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	struct termios fresh;
	{
		client c(s.pty("scripts"));
		ASSERT_EQ(tcgetattr(c.fd, &fresh), 0);
	}
	struct spoil_case {
		const char *name;
		void (*spoil)(int fd);
	};
	for (const spoil_case &k : std::vector<spoil_case>{
		     {"output stopped", [](int fd) { tcflow(fd, TCOOFF); }},
		     {"line discipline",
		      [](int fd) {
			      int null_discipline = 27;
			      ioctl(fd, TIOCSETD, &null_discipline);
		      }},
		     {"settings",
		      [](int fd) {
			      struct termios t;
			      tcgetattr(fd, &t);
			      t.c_iflag |= IXOFF | IGNPAR | IXON;
			      t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
			      t.c_lflag |= ICANON | ECHO;
			      cfsetspeed(&t, B0);
			      tcsetattr(fd, TCSANOW, &t);
		      }},
	     }) {
		{
			client c(s.pty("scripts"));
			// Left unfinished, for the log to say when it is put back.
			c.send("x");
			k.spoil(c.fd);
		}
		std::string said = read_err_until(s.share, "gone: dropped 1 bytes");
		ASSERT_NE(said.find("gone: dropped 1 bytes"), std::string::npos) << k.name << ":\n"
										 << said;
		client c(s.pty("scripts"));
		struct termios t;
		ASSERT_EQ(tcgetattr(c.fd, &t), 0);
		EXPECT_EQ(t.c_iflag, fresh.c_iflag) << k.name;
		EXPECT_EQ(t.c_oflag, fresh.c_oflag) << k.name;
		EXPECT_EQ(t.c_cflag, fresh.c_cflag) << k.name;
		EXPECT_EQ(t.c_lflag, fresh.c_lflag) << k.name;
		EXPECT_EQ(memcmp(t.c_cc, fresh.c_cc, sizeof t.c_cc), 0) << k.name;
		EXPECT_EQ(cfgetispeed(&t), cfgetispeed(&fresh)) << k.name;
		int discipline = -1;
		EXPECT_EQ(ioctl(c.fd, TIOCGETD, &discipline), 0);
		EXPECT_EQ(discipline, 0) << k.name;
		program_result r = run_program({TOOL, "-t", "-p", s.pty("scripts"), "who", "?"});
		EXPECT_EQ(r.status, 0) << k.name << ": " << r.err;
		EXPECT_EQ(r.out, IDENT) << k.name;
	}
	EXPECT_EQ(s.stop_share().status, 0);
}

// Opens path as user nobody, a member of groups only (as the test's user
// when that is not root), and makes it exclusive if asked: returns 0, or
// the errno of the open that failed.
int open_as_nobody(const std::string &path, bool exclusive = false,
		   const std::vector<gid_t> &groups = {})
{
	pid_t pid = fork();
	if (pid == 0) {
		if (geteuid() == 0 && (setgroups(groups.size(), groups.data()) != 0 ||
				       setgid(65534) != 0 || setuid(65534) != 0))
			_exit(126);
		int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			_exit(errno);
		_exit(exclusive && ioctl(fd, TIOCEXCL) != 0 ? 125 : 0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens path as open_as_nobody does until it may, for at most timeout_s.
int open_as_nobody_soon(const std::string &path, double timeout_s)
{
	double end = monotonic_seconds() + upper_bound_s(timeout_s);
	int error;
	while ((error = open_as_nobody(path)) != 0 && monotonic_seconds() < end)
		usleep(10000);
	return error;
}

// The simulator's pty forgets a client's exclusive use as it closes, as a
// serial port does; zeduvar-share holds the port exclusively, so that a
// program that ignores its lock files is kept off too.
TEST(Share, PortExclusiveWhileHeldOnly)
{
	station s;
	char target[64] = {};
	ASSERT_GT(readlink(s.radio.c_str(), target, sizeof target - 1), 0);
	ASSERT_EQ(chmod(target, 0666), 0);
	ASSERT_EQ(open_as_nobody(target, true), 0);
	EXPECT_EQ(open_as_nobody_soon(target, 1), 0) << "the simulator's pty stayed exclusive";
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	EXPECT_EQ(open_as_nobody(target), EBUSY);
	EXPECT_EQ(s.stop_share().status, 0);
	EXPECT_EQ(open_as_nobody(target), 0);
}

// The simulator's pty keeps an exclusive use until the last close, as a
// serial port does: another's open and close beside it (root's, which
// the use does not keep out) undoes nothing, however late the simulator
// hears of that close.
TEST(Share, PortExclusiveUntilItsLastClose)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root opens a port another has made exclusive";
	station s;
	char target[64] = {};
	ASSERT_GT(readlink(s.radio.c_str(), target, sizeof target - 1), 0);
	ASSERT_EQ(chmod(target, 0666), 0);
	int holder = open(target, O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
	for (int i = 0; i < 5; i++)
		close(open(target, O_RDWR | O_NOCTTY | O_NONBLOCK));
	usleep(200000);
	EXPECT_EQ(open_as_nobody(target), EBUSY) << "a close beside the holder's undid its use";
	close(holder);
	EXPECT_EQ(open_as_nobody_soon(target, 1), 0) << "the last close left the pty exclusive";
}

// A second zeduvar-share, on another radio, given the first's PATH: a
// usage error that names the first, whose link stays and which serves on.
TEST(Share, SecondInstanceKeepsOffTheFirstsPty)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/logger"}));
	char first[64] = {};
	ASSERT_GT(readlink(s.pty("logger").c_str(), first, sizeof first - 1), 0);
	std::string radio2 = s.pty("radio2");
	program sim2 = start_program({SIM, "--link", radio2});
	read_line(sim2);
	program second = start_program({SHARE, "-p", radio2, "--pty", s.pty("logger")});
	program_result r = finish_program(second, 5);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "zeduvar-share: --pty " + s.pty("logger") +
				 " is the pty of another zeduvar-share (pid " +
				 std::to_string(s.share.pid) + ")\n");
	kill(sim2.pid, SIGTERM);
	finish_program(sim2);
	char now[64] = {};
	ASSERT_GT(readlink(s.pty("logger").c_str(), now, sizeof now - 1), 0);
	EXPECT_STREQ(now, first);
	r = run_program({TOOL, "-t", "-p", s.pty("logger"), "who", "?"});
	EXPECT_EQ(r.out, IDENT);
	EXPECT_EQ(s.stop_share().status, 0);
}

// A POSIX access ACL as Linux keeps it in system.posix_acl_access: the
// owner and the group may read and write, user denied nothing.
std::string acl_denying(uid_t denied)
{
	struct entry_of {
		uint16_t tag, perm;
		uint32_t id;
	};
	const uint32_t none = 0xffffffff;
	std::string acl(4, '\0');
	acl[0] = 2; // the version, little-endian as every field
	for (const entry_of &e : std::vector<entry_of>{{0x01, 6, none},
						       {0x02, 0, denied},
						       {0x04, 6, none},
						       {0x10, 6, none},
						       {0x20, 0, none}}) {
		for (uint32_t field : {uint32_t{e.tag}, uint32_t{e.perm}})
			acl += {static_cast<char>(field), static_cast<char>(field >> 8)};
		for (int shift = 0; shift < 32; shift += 8)
			acl += static_cast<char>(e.id >> shift);
	}
	return acl;
}

// A port whose ACL keeps user nobody out though nobody is in its group:
// the ptys, which cannot hold an ACL in /dev/pts, are the user's who runs
// zeduvar-share alone, and the log says so.
TEST(Share, ThePortsAclKeepsItsDeniedOut)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change users and groups";
	gid_t group = unused_gid();
	ASSERT_NE(group, 0U);
	station s;
	// A port on a file system that may hold an ACL, as a station's in /dev
	// does: /dev/null under a name of its own, which the tool takes as a
	// port (a pty opens only by its name in /dev/pts).
	struct stat null;
	ASSERT_EQ(stat("/dev/null", &null), 0);
	s.port = s.pty("port");
	ASSERT_EQ(mknod(s.port.c_str(), S_IFCHR | 0660, null.st_rdev), 0);
	ASSERT_EQ(chown(s.port.c_str(), 0, group), 0);
	std::string acl = acl_denying(65534);
	if (setxattr(s.port.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "no POSIX ACL on the file system of " << s.dir << ": "
			     << strerror(errno);
	ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
	ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
	struct stat st;
	ASSERT_EQ(stat(s.pty("scripts").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600U);
	EXPECT_EQ(open_as_nobody(s.pty("scripts"), false, {group}), EACCES)
		<< "opened by a user the port's ACL denies";
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("zeduvar-share: " + s.pty("scripts") +
			     ": cannot give it the access control list of the port (Operation not "
			     "supported): only its owner can open it\n"),
		  std::string::npos)
		<< r.err;
}

// Killed outright while a client's "ptt on" keys the radio, zeduvar-share
// leaves its guardian to release it, and to remove the lock files; killed
// once the radio is released again, there is nothing to do.
TEST(Share, KilledWhileKeyedTheGuardianReleases)
{
	for (bool released : {false, true}) {
		station s;
		ASSERT_TRUE(s.start({"--pty", "{dir}/scripts"}));
		program_result r = run_program({TOOL, "-p", s.pty("scripts"), "ptt", "on"});
		ASSERT_EQ(r.status, 0) << r.err;
		if (released) {
			r = run_program({TOOL, "-p", s.pty("scripts"), "ptt", "off"});
			ASSERT_EQ(r.status, 0) << r.err;
		}
		ASSERT_TRUE(s.sim_logged("-> AL~RW_PTT0" + std::string(released ? "0" : "1")));
		double killed = monotonic_seconds();
		program_result share = s.stop_share(SIGKILL);
		EXPECT_EQ(share.status, 128 + SIGKILL);
		EXPECT_LT(monotonic_seconds() - killed, upper_bound_s(2));
		// Nothing holds the port any more: no lock file, no flock. A run
		// kept off would wait 2 s and fail; this one needs a few
		// milliseconds, and the rest is room for load.
		r = run_program({TOOL, "-t", "-p", s.radio, "who", "?"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_LT(r.seconds, upper_bound_s(1.5));
		std::vector<std::string> lines;
		for (const entry &e : parse_log(s.stop_sim()))
			if (e.dir == "->")
				lines.push_back(e.bytes);
		std::vector<std::string> want = {"AL~RW_PTT01\\r\\n", "AL~RW_PTT00\\r\\n",
						 "AL~WHO\\r\\n"};
		EXPECT_EQ(lines, want) << (released ? "released before" : "keyed");
		EXPECT_EQ(share.err.find("(guardian)") != std::string::npos, !released)
			<< share.err;
		if (!released) {
			EXPECT_NE(share.err.find("zeduvar-share (guardian): the run ended keyed: "
						 "ptt off sent, acknowledged\n"),
				  std::string::npos)
				<< share.err;
		}
	}
}

// --listen: connections as clients.

// The ADDRESS:PORT of the nth (from 0) "listen" line of s with an
// address that starts with prefix.
std::string listening(const station &s, int nth, const std::string &prefix = "127.0.0.1:")
{
	for (const std::string &line : s.out)
		if (line.rfind("listen " + prefix, 0) == 0 && nth-- == 0)
			return line.substr(7);
	return "";
}

// A TCP connection to ADDRESS:PORT, an IPv6 address in brackets; -1 when
// it cannot be made.
int connect_to(const std::string &address)
{
	size_t colon = address.rfind(':');
	std::string host = address.substr(0, colon), port = address.substr(colon + 1);
	if (host.size() > 1 && host[0] == '[')
		host = host.substr(1, host.size() - 2);
	struct addrinfo hints = {}, *found = nullptr;
	hints.ai_socktype = SOCK_STREAM;
	if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
		return -1;
	int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
		close(fd);
		fd = -1;
	}
	freeaddrinfo(found);
	return fd;
}

struct connection {
	int fd;
	explicit connection(const std::string &address) : fd(connect_to(address)) {}
	~connection()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Closes fd with a reset: what it has not yet sent or read is thrown away.
void reset(int &fd)
{
	struct linger now = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
	close(fd);
	fd = -1;
}

// How much of its memory a process has in RAM, in KiB.
long rss_kib(pid_t pid)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("VmRSS:");
	return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// How many sockets a process has open.
int open_sockets(pid_t pid)
{
	int n = 0;
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fds.c_str());
	if (d == nullptr)
		return -1;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		char target[64];
		ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
		n += len > 0 &&
		     std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0;
	}
	closedir(d);
	return n;
}

// Two connections and a pty poll at once, each served its own answers, one
// transaction at a time; the log names each connection by its address.
// Without a HOST it listens on the loopback addresses alone.
TEST(Share, ListenServesConnectionsBesideAPty)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/logger", "--listen", "0"}));
	for (const std::string &line : s.out)
		if (line.rfind("listen ", 0) == 0) {
			EXPECT_TRUE(line.rfind("listen 127.0.0.1:", 0) == 0 ||
				    line.rfind("listen [::1]:", 0) == 0)
				<< line;
		}
	connection a(listening(s, 0)), b(listening(s, 0));
	ASSERT_GE(a.fd, 0);
	ASSERT_GE(b.fd, 0);
	std::atomic<bool> stop{false};
	polled who, freq, power;
	std::thread p(poll_radio, s.pty("logger"), "AL~WHO\r\n", IDENT, std::cref(stop),
		      std::ref(who));
	std::thread x(poll_on, a.fd, "AL~RW_RXF14074000\r\n", OK, std::cref(stop), std::ref(freq));
	std::thread y(poll_on, b.fd, "AL~RW_PWR01\r\n", OK, std::cref(stop), std::ref(power));
	usleep(1500 * 1000);
	stop = true;
	p.join();
	x.join();
	y.join();
	for (const polled *q : {&who, &freq, &power})
		expect_served(*q, 5);
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	expect_one_at_a_time(parse_log(s.stop_sim()),
			     {"AL~WHO\\r\\n", "AL~RW_RXF14074000\\r\\n", "AL~RW_PWR01\\r\\n"});
	std::set<std::string> names;
	int by_a = 0;
	for (const entry &e : parse_log(r.err))
		if (e.dir == "->") {
			names.insert(e.who);
			by_a += e.bytes == "AL~RW_RXF14074000\\r\\n";
		}
	EXPECT_EQ(names.size(), 3U) << r.err;
	EXPECT_EQ(by_a, freq.sent);
	for (const std::string &name : names)
		EXPECT_TRUE(name == s.pty("logger") || name.rfind("127.0.0.1:", 0) == 0) << name;
}

// A radio on a slow link, whose answer comes after more than the default
// silence: zeduvar-share waits for it as long as the station says, by
// option or variable, in every transaction, a pty's and a connection's,
// its log saying which limit ended one that it did not wait for.
struct limits_case {
	std::vector<std::string> args, env;
	std::string logged; // the note on the transaction; empty when acknowledged
};

void try_limits(const limits_case &c)
{
	std::string what = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
	station s({"--latency", "1200"});
	s.share_env = c.env;
	std::vector<std::string> args = {"--pty", "{dir}/logger", "--listen", "0"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ASSERT_TRUE(s.start(args)) << what;
	client pty(s.pty("logger"));
	connection net(listening(s, 0));
	ASSERT_GE(net.fd, 0) << what;
	for (int fd : {pty.fd, net.fd}) {
		double start = monotonic_seconds();
		ASSERT_EQ(write(fd, "AL~RW_RXF14200000\r\n", 19), 19);
		if (c.logged.empty()) {
			EXPECT_EQ(read_until(fd, OK, 3 * ROOM), OK) << what;
			EXPECT_GE(monotonic_seconds() - start, 1.2) << what;
		} else {
			// The answer of a transaction given up reaches nobody.
			EXPECT_TRUE(s.sim_logged("<- OK")) << what;
			EXPECT_EQ(read_until(fd, OK, 0.2), "") << what;
		}
		s.sim_err.clear();
	}
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	size_t notes = 0;
	for (const entry &e : parse_log(r.err))
		notes += e.dir == "--" && e.bytes.find("not acknowledged") != std::string::npos;
	EXPECT_EQ(notes, c.logged.empty() ? 0U : 2U) << what << r.err;
	if (!c.logged.empty()) {
		EXPECT_NE(r.err.find(" -- " + c.logged + "\n"), std::string::npos) << what << r.err;
	}
}

TEST(Share, SlowLinkLimits)
{
	// Side by side: each waits for its radio's 1.2 s.
	std::vector<std::thread> runs;
	for (const limits_case &c : std::vector<limits_case>{
		     {{}, {}, "not acknowledged: 500 ms of silence"},
		     {{"--silence", "2"}, {}, ""},
		     {{}, {"TARV_SILENCE=2"}, ""},
		     {{"--silence", "0.8"},
		      {"TARV_SILENCE=2"},
		      "not acknowledged: 800 ms of silence"},
		     {{"--silence", "2", "--cap", "1"}, {}, "not acknowledged in 1 s"},
		     {{"--cap", "1.1"},
		      {"TARV_SILENCE=2", "TARV_CAP=30"},
		      "not acknowledged in 1.1 s"},
	     })
		runs.emplace_back(try_limits, c);
	for (std::thread &t : runs)
		t.join();
}

// The guardian's release keeps the station's limits: on a slow link its
// "ptt off" is acknowledged only when the silence is long enough. It is
// killed only once zeduvar-share has read the radio's answer to "ptt on":
// one still on its way through the pty would come after the guardian's
// discard and answer its release.
void try_guardian(bool slow)
{
	station s({"--latency", "2000"});
	std::vector<std::string> args = {"--pty", "{dir}/scripts"};
	if (slow)
		args.insert(args.end(), {"--silence", "3"});
	ASSERT_TRUE(s.start(args));
	{
		client c(s.pty("scripts"));
		c.send("AL~RW_PTT01\r\n");
		// Answered, so that the guardian's wait is for its own.
		ASSERT_TRUE(s.sim_logged("<- OK")) << s.sim_err;
	}
	// In its transaction when the silence is long enough, else after it.
	std::string heard = read_err_until(s.share, slow ? "<- OK\\r\\n" : "- <- \\n", 10);
	program_result share = s.stop_share(SIGKILL);
	share.err = heard + share.err;
	EXPECT_EQ(share.status, 128 + SIGKILL);
	EXPECT_TRUE(s.sim_logged("-> AL~RW_PTT00")) << s.sim_err;
	std::string said = "zeduvar-share (guardian): the run ended keyed: ptt off sent, " +
			   std::string(slow ? "acknowledged\n" : "not acknowledged\n");
	EXPECT_NE(share.err.find(said), std::string::npos) << slow << share.err;
}

TEST(Share, GuardianReleaseWaitsAsLongAsTheStationSays)
{
	std::thread quick(try_guardian, false), slow(try_guardian, true);
	quick.join();
	slow.join();
}

// A connection of a release --listen that keyed the radio and then went:
// killed (its kernel closes it), or reset. "ptt off" follows at once, and
// the log says how it went. The same on a --listen without release leaves
// the radio keyed.
TEST(Share, ListenReleasesWhenAKeyedConnectionGoes)
{
	station s;
	ASSERT_TRUE(s.start({"--listen", "0,release", "--listen", "127.0.0.1:0"}));
	struct way {
		const char *name;
		int listen; // the nth 127.0.0.1 --listen
		bool reset, released;
		const char *cause;
	};
	for (const way &w :
	     {way{"killed", 0, false, true, "closed by its other end"},
	      way{"reset", 0, true, true, "reset by its other end"},
	      way{"killed, no release", 1, false, false, "closed by its other end"}}) {
		SCOPED_TRACE(w.name);
		std::string address = listening(s, w.listen);
		size_t colon = address.rfind(':');
		double gone;
		if (w.reset) {
			connection c(address);
			ASSERT_GE(c.fd, 0);
			ASSERT_EQ(write(c.fd, "AL~RW_PTT01\r\n", 13), 13);
			ASSERT_EQ(read_until(c.fd, OK, 2), OK);
			gone = monotonic_seconds();
			reset(c.fd);
		} else {
			program keyer = start_program(
				{"/bin/bash", "-c",
				 "exec 3<>/dev/tcp/" + address.substr(0, colon) + "/" +
					 address.substr(colon + 1) +
					 "; printf 'AL~RW_PTT01\\r\\n' >&3; head -c 4 <&3 "
					 ">/dev/null; echo keyed; exec sleep 60"});
			ASSERT_GT(keyer.pid, 0);
			ASSERT_EQ(read_line(keyer), "keyed");
			gone = monotonic_seconds();
			kill(keyer.pid, SIGKILL);
			finish_program(keyer);
		}
		bool released = s.sim_logged("-> AL~RW_PTT00\\r\\n", w.released ? 2 : 0.5);
		double after = monotonic_seconds() - gone;
		std::string log;
		// Reads zeduvar-share's log on until it holds text.
		auto logged = [&](const std::string &text) {
			if (log.find(text) == std::string::npos)
				log += read_err_until(s.share, text, 2);
			return log.find(text) != std::string::npos;
		};
		EXPECT_TRUE(logged("gone: " + std::string(w.cause))) << log;
		EXPECT_EQ(released, w.released);
		if (!w.released)
			continue;
		EXPECT_LT(after, 0.3 * ROOM);
		EXPECT_TRUE(
			logged(" gone while keyed by it (" + std::string(w.cause) + "): ptt off"))
			<< log;
		// Acknowledged before the next case keys again.
		EXPECT_TRUE(logged("zeduvar-share <- OK")) << log;
		s.sim_err.clear();
	}
	// Keyed by the last case, and released on the stop.
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("stopping while keyed: ptt off"), std::string::npos) << r.err;
}

// Where the kernel has network namespaces and veth pairs (as root): a
// client in a namespace of its own keys the radio, and its link goes
// down without a FIN or a reset. zeduvar-share finds it dead within
// 10 s of its last word, releases the radio, and says why.
TEST(Share, ListenReleasesWhenTheLinkDies)
{
	const std::string ns = "zeduvar-share-" + std::to_string(getpid());
	const std::string host_if = "zsh" + std::to_string(getpid() % 100000) + "a";
	const std::string far_if = "zsh" + std::to_string(getpid() % 100000) + "b";
	const std::string net = "10.213." + std::to_string(getpid() % 250) + ".";
	auto sh = [](const std::string &command) {
		return system((command + " >/dev/null 2>&1").c_str()) == 0;
	};
	bool made = geteuid() == 0 && sh("ip netns add " + ns);
	made = made &&
	       sh("ip link add " + host_if + " type veth peer name " + far_if + " netns " + ns) &&
	       sh("ip addr add " + net + "1/30 dev " + host_if) &&
	       sh("ip link set " + host_if + " up") &&
	       sh("ip -n " + ns + " addr add " + net + "2/30 dev " + far_if) &&
	       sh("ip -n " + ns + " link set " + far_if + " up") &&
	       sh("ip -n " + ns + " link set lo up");
	struct cleanup {
		std::function<void()> f;
		~cleanup() { f(); }
	} undo{[&] {
		sh("ip link del " + host_if);
		sh("ip netns del " + ns);
	}};
	if (!made) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "cannot make a network namespace with a veth pair";
		GTEST_SKIP() << "no network namespace with a veth pair here (root, ip, veth)";
	}
	station s;
	ASSERT_TRUE(s.start({"--listen", net + "1:0,release"}));
	std::string address;
	for (const std::string &line : s.out)
		if (line.rfind("listen " + net + "1:", 0) == 0)
			address = line.substr(7);
	ASSERT_FALSE(address.empty());
	// The keyer, in the namespace: it keys, says so, and then waits.
	program keyer = start_program(
		{"/usr/sbin/ip", "netns", "exec", ns, "/bin/bash", "-c",
		 "exec 3<>/dev/tcp/" + net + "1/" + address.substr(address.rfind(':') + 1) +
			 "; printf 'AL~RW_PTT01\\r\\n' >&3; head -c 4 <&3 >/dev/null; echo keyed; "
			 "exec sleep 60"});
	ASSERT_GT(keyer.pid, 0);
	ASSERT_EQ(read_line(keyer), "keyed");
	double cut = monotonic_seconds();
	ASSERT_TRUE(sh("ip -n " + ns + " link set " + far_if + " down"));
	ASSERT_TRUE(s.sim_logged("-> AL~RW_PTT00\\r\\n", 15));
	double after = monotonic_seconds() - cut;
	kill(keyer.pid, SIGKILL);
	finish_program(keyer);
	EXPECT_LT(after, upper_bound_s(10)) << "found dead in " << after << " s";
	// Not before the keepalive probes have had their time.
	EXPECT_GE(after, 2.0);
	program_result r = s.stop_share();
	EXPECT_NE(r.err.find("gone: its link silent for 6 s, taken for dead"), std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find(" gone while keyed by it (its link silent for 6 s, taken for "
			     "dead): ptt off"),
		  std::string::npos)
		<< r.err;
	printf("link found dead %.2f s after it went down\n", after);
}

// With rfc2217, a connection speaks telnet with the COM-PORT option, here
// pyserial's client, as a Python program of the station would: the speed
// and the modem lines it sets are answered as set, its lines are served as
// a raw connection's, and the radio's port never hears of the settings.
TEST(Share, ListenAnswersRfc2217)
{
	if (system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "no pyserial (python3-serial)";
		GTEST_SKIP() << "no pyserial (python3-serial)";
	}
	station s;
	ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0,rfc2217"}));
	std::string address = listening(s, 0);
	const std::string client =
		"import serial, sys\n"
		"s = serial.serial_for_url('rfc2217://' + sys.argv[1], baudrate=4800, timeout=2)\n"
		"s.dtr = False\n"
		"s.rts = False\n"
		"s.parity = serial.PARITY_EVEN\n"
		"s.write(b'AL~WHO\\r\\n')\n"
		"sys.stdout.write(repr(s.read(21)) + '\\n')\n"
		"s.write(b'AL~RW_RXF14074000\\r\\n')\n"
		"sys.stdout.write(repr(s.read(4)) + '\\n')\n"
		"s.close()\n";
	program_result r = run_program({"/usr/bin/python3", "-c", client, address});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "b'ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n'\nb'OK\\r\\n'\n") << r.err;
	// pyserial waits for each setting's answer, and says when one is missing.
	EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
	// The radio's port is as zeduvar-share set it up (root opens it though
	// it is exclusive).
	if (geteuid() == 0) {
		r = run_program({"/bin/stty", "-F", s.radio});
		EXPECT_NE(r.out.find("speed 9600 baud"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("parenb"), std::string::npos) << r.out;
	}
	r = s.stop_share();
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> lines;
	for (const entry &e : parse_log(s.stop_sim()))
		lines.push_back(e.dir + " " + e.bytes);
	// The simulator's log shows its line only: nothing of 4800 or parity.
	EXPECT_EQ(lines,
		  (std::vector<std::string>{"-> AL~WHO\\r\\n", "<- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n",
					    "-> AL~RW_RXF14074000\\r\\n", "<- OK\\r\\n"}));
}

// Hostile connections beside a pty and a connection that poll: one that
// floods without reading, one that floods lines as fast as it can and
// never reads its answers, two that speak telnet without end, and more
// connections than the limit. The
// pollers are served throughout; nothing grows, and every connection's
// socket is closed once it has gone.
TEST(Share, HostileConnectionsHoldNobodyUp)
{
	station s;
	ASSERT_TRUE(s.start({"--pty", "{dir}/poller", "--listen", "127.0.0.1:0", "--listen",
			     "127.0.0.1:0,rfc2217"}));
	std::string address = listening(s, 0), telnet = listening(s, 1);
	long rss = rss_kib(s.share.pid);
	int sockets = open_sockets(s.share.pid);
	std::atomic<bool> stop{false};
	polled who, freq;
	connection polling(address);
	std::thread p(poll_radio, s.pty("poller"), "AL~WHO\r\n", IDENT, std::cref(stop),
		      std::ref(who));
	std::thread q(poll_on, polling.fd, "AL~RW_RXF14074000\r\n", OK, std::cref(stop),
		      std::ref(freq));
	// A client that sends start, then up to blocks of 64 KiB of more, reads
	// nothing, and is reset at the end: what it sent is served to its end
	// once it closes, and a reset throws away what is left of it.
	auto flood = [&](const std::string &to, const std::string &start, const std::string &more,
			 int blocks) {
		connection c(to);
		send(c.fd, start.data(), start.size(), MSG_NOSIGNAL);
		std::string block;
		while (!more.empty() && block.size() < 64 * 1024)
			block += more;
		for (int i = 0; i < blocks && !stop; i++)
			if (send(c.fd, block.data(), block.size(), MSG_NOSIGNAL) < 0)
				break;
		while (!stop)
			usleep(100 * 1000);
		reset(c.fd);
	};
	std::string many;
	for (int i = 0; i < 2000; i++)
		many += "AL~WHO\r\n";
	std::thread junk(flood, address, "", "x", 64);
	std::thread lines(flood, address, many, "", 0);
	// Telnet that never ends: a subnegotiation without its end, and offers
	// without end, never reading the refusals.
	std::thread sb(flood, telnet, "\xff\xfa\x2c\x01", "AL~RW_RXF7000000\r\n", 64);
	std::thread offers(flood, telnet, "", "\xff\xfd\x63\xff\xfb\x01", 64);
	// Up to the limit of 16 with the five above: the next is closed at once.
	std::vector<std::unique_ptr<connection>> crowd;
	usleep(300 * 1000);
	for (int i = 0; i < 11; i++)
		crowd.push_back(std::make_unique<connection>(address));
	connection extra(address);
	char byte;
	struct pollfd closed = {extra.fd, POLLIN, 0};
	EXPECT_EQ(poll(&closed, 1, static_cast<int>(upper_bound_s(1) * 1000)), 1);
	EXPECT_EQ(recv(extra.fd, &byte, 1, MSG_DONTWAIT), 0) << "the 17th was not refused";
	usleep(2000 * 1000);
	stop = true;
	p.join();
	q.join();
	junk.join();
	lines.join();
	sb.join();
	offers.join();
	for (const polled *c : {&who, &freq}) {
		expect_served(*c, 5);
		EXPECT_LT(c->slowest, 1.5 * ROOM);
	}
	// Megabytes went through; an emulator's code cache grows by what it
	// runs for the first time.
	EXPECT_LT(rss_kib(s.share.pid), rss + (under_emulator() ? 16384 : 512))
		<< "grew from " << rss << " KiB";
	crowd.clear();
	close(polling.fd);
	polling.fd = -1;
	// Each gone connection's place is free again once the kernel has told.
	double until = monotonic_seconds() + upper_bound_s(2);
	while (open_sockets(s.share.pid) != sockets && monotonic_seconds() < until)
		usleep(20 * 1000);
	EXPECT_EQ(open_sockets(s.share.pid), sockets);
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find(" -- refused: 16 connections already"), std::string::npos) << r.err;
	// Nothing inside the subnegotiation reached the radio.
	EXPECT_EQ(s.stop_sim().find("AL~RW_RXF7000000"), std::string::npos);
	EXPECT_NE(r.err.find(" -- a line over 1000 bytes: dropped up to its LF"),
		  std::string::npos);
}

// With few descriptors left, more connections than there is room for: the
// run goes on, serving those it took and leaving the others waiting, and
// the radio that a connection keyed is released when it goes.
TEST(Share, ListenOutOfDescriptors)
{
	station s;
	ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0,release"}));
	std::string address = listening(s, 0);
	connection keyer(address);
	ASSERT_GE(keyer.fd, 0);
	ASSERT_EQ(write(keyer.fd, "AL~RW_PTT01\r\n", 13), 13);
	ASSERT_EQ(read_until(keyer.fd, OK, 2), OK);
	// Room for 12 connections more than it holds now, however many an
	// emulator holds; the 15 that come are more than that, and a poll of
	// two places for each would be longer than it may be.
	std::string fds = "/proc/" + std::to_string(s.share.pid) + "/fd";
	rlim_t open = 0;
	DIR *d = opendir(fds.c_str());
	ASSERT_NE(d, nullptr);
	for (struct dirent *e; (e = readdir(d)) != nullptr;)
		open += e->d_name[0] != '.';
	closedir(d);
	struct rlimit few = {open + 12, open + 12};
	ASSERT_EQ(prlimit(s.share.pid, RLIMIT_NOFILE, &few, nullptr), 0);
	std::vector<std::unique_ptr<connection>> crowd;
	for (int i = 0; i < 15; i++)
		crowd.push_back(std::make_unique<connection>(address));
	ASSERT_EQ(write(keyer.fd, "AL~WHO\r\n", 8), 8);
	EXPECT_EQ(read_until(keyer.fd, IDENT, upper_bound_s(2)), IDENT);
	crowd.clear();
	reset(keyer.fd);
	bool released = s.sim_logged("-> AL~RW_PTT00\\r\\n", upper_bound_s(2));
	program_result r = s.stop_share();
	EXPECT_TRUE(released) << r.err;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find(" -- cannot take a connection now: Too many open files"),
		  std::string::npos)
		<< r.err;
}

// A HOST named by the station's hosts file, here one of its own in a mount
// namespace (as root): an address given twice is listened on once, and a
// name of more addresses than a --listen takes is refused.
TEST(Share, ListenOnANameOfSeveralAddresses)
{
	if (geteuid() != 0 ||
	    system("/usr/bin/unshare -m /bin/mount --bind /etc/hosts /etc/hosts 2>/dev/null") !=
		    0) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "cannot give a mount namespace a hosts file of its own";
		GTEST_SKIP() << "no mount namespace here (root, unshare)";
	}
	struct row {
		const char *host;
		std::vector<std::string> listening; // the "listen" lines, or
		const char *refused;                // the error
	};
	for (const row &w :
	     {row{"twice", {"listen 127.0.0.7:", "listen [::1]:"}, nullptr},
	      row{"many",
		  {},
		  "zeduvar-share: cannot listen on many port 0: more than 4 addresses"}}) {
		SCOPED_TRACE(w.host);
		station s;
		const std::string hosts = s.dir + "/hosts";
		std::ofstream(hosts) << "127.0.0.1 localhost\n"
					"127.0.0.7 twice\n127.0.0.7 twice\n::1 twice\n"
					"127.0.0.1 many\n127.0.0.2 many\n127.0.0.3 many\n"
					"127.0.0.4 many\n127.0.0.5 many\n";
		s.share_command = {"/usr/bin/unshare",
				   "-m",
				   "/bin/sh",
				   "-c",
				   "mount --bind " + hosts + " /etc/hosts && exec \"$0\" \"$@\"",
				   SHARE};
		bool started = s.start({"--listen", std::string(w.host) + ":0"});
		EXPECT_EQ(started, w.refused == nullptr);
		std::vector<std::string> lines;
		for (const std::string &line : s.out)
			if (line.rfind("listen ", 0) == 0)
				lines.push_back(line.substr(0, line.rfind(':') + 1));
		std::sort(lines.begin(), lines.end());
		EXPECT_EQ(lines, w.listening);
		program_result r = s.stop_share();
		EXPECT_EQ(r.status, w.refused == nullptr ? 0 : 10) << r.err;
		if (w.refused != nullptr) {
			EXPECT_NE(r.err.find(w.refused), std::string::npos) << r.err;
		}
	}
}

// --listen on an address that is not the machine's.
TEST(Share, ListenWhereItCannot)
{
	station s;
	EXPECT_FALSE(s.start({"--listen", "192.0.2.1:0"}));
	program_result r = s.stop_share();
	EXPECT_EQ(r.status, 10) << r.err;
	EXPECT_NE(r.err.find("zeduvar-share: cannot listen on 192.0.2.1 port 0: Cannot assign "
			     "requested address"),
		  std::string::npos)
		<< r.err;
}

} // namespace
