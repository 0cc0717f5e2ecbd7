// SPDX-License-Identifier: MIT
// Never keyed: whatever ends a run once "ptt on" is on the wire (a reader
// that went away, one that stopped reading, a late answer, signals, one or
// many), "ptt off" follows it onto the simulator's wire before the run ends.
#include "frozen_disk.h"
#include "pty_pair.h"
#include "sim_log.h"
#include "spawn.h"
#include "terminal.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;

std::string repeat(const std::string &line, int n)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += line;
	return s;
}

// Enough answers to "who" to go past the trace held back (9600 bytes) and
// past a stdio buffer (4 KiB), into a pipe that the script fills first.
const std::string KEYED_WHO = "ptt on\n" + repeat("who x\n", 1000) + "ptt off\n";
// Fills the pipe into the reader with 64 KiB before the tool writes.
#define FULL_PIPE "{ head -c 65536 /dev/zero; "
// Waits, 5 s at most, until the run $p has the port ($TARV_PORT) open, so
// that a signal meant for a step does not come while an emulated run is
// still starting, before it catches stops. The lock files are no sign of
// it: once a run keys, they name its guardian.
#define UNTIL_PORT_HELD                                                                            \
	"for i in $(seq 500); do ls -l /proc/$p/fd 2>/dev/null | grep -q -- \"-> $TARV_PORT\\$\" " \
	"&& "                                                                                      \
	"break; sleep 0.01; done; "
// Waits, 10 s at most, until the run's wire log ($LOG) shows text. The
// log goes to the file through a pipe: a run keeps what it writes to a
// regular file until it lets go of the port, as a write there may block.
#define UNTIL_LOGGED(text)                                                                         \
	"for i in $(seq 1000); do grep -qF -e '" text "' $LOG && break; sleep 0.01; done; "
// Waits for the killed run $p, then, 10 s at most, until its guardian has
// let go of the port's flock, and exits with the run's status, or 99 when
// a lock file of the port's is left behind.
#define KILLED_RUN_ENDS "wait $p; status=$?; " GUARDIAN_ENDS
// Waits, 10 s at most, until the guardian has let go of the port's flock,
// and exits with $status.
#define GUARDIAN_ENDS                                                                              \
	"for i in $(seq 1000); do flock -n $TARV_PORT true && break; sleep 0.01; "                 \
	"done; " NO_LOCK_FILE_LEFT "exit $status"
// The names of the port's lock files ($TARV_PORT, a pty) in $locks.
#define PORT_LOCK_FILES                                                                            \
	"n=${TARV_PORT#/dev/}; set -- $(stat -L -c '%t %T' $TARV_PORT); "                          \
	"locks=\"LCK..${n//\\//_} $(printf LCK.%03d.%03d 0x$1 0x$2)\"; "
// Exits 99 when the port still has a lock file.
#define NO_LOCK_FILE_LEFT                                                                          \
	PORT_LOCK_FILES                                                                            \
	"for f in $locks; do [ -e /run/lock/$f ] && { echo left: $f >&2; exit 99; }; "             \
	"done; "

struct hostile_case {
	const char *name;
	std::vector<std::string> sim; // the simulator's options
	std::string sequence;         // as $SEQ
	// Run by bash with $ZEDUVAR the tool and $SEQ the sequence; its status
	// is the tool's.
	std::string script;
	int status;
	double release_by_s = 5; // "ptt off" on the wire by then
};

void PrintTo(const hostile_case &c, std::ostream *os)
{
	*os << c.name;
}

// Received lines in the simulator's log, and when each came.
struct received {
	std::string text;
	double at;
};

std::vector<received> received_lines(const std::string &log)
{
	std::vector<received> lines;
	std::istringstream in(log);
	for (std::string line; std::getline(in, line);) {
		size_t dir = line.find(" -> ");
		if (dir != std::string::npos)
			lines.push_back({line.substr(dir + 4), atof(line.c_str())});
	}
	return lines;
}

class Hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, ReleasesPtt)
{
	const hostile_case &c = GetParam();
	char dir[] = "/tmp/zeduvar-release-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string seq = std::string(dir) + "/key.seq";
	std::ofstream(seq) << c.sequence;
	std::vector<std::string> argv = {SIM};
	argv.insert(argv.end(), c.sim.begin(), c.sim.end());
	argv.insert(argv.end(), {"--", "/bin/bash", "-c", c.script});
	std::string log = std::string(dir) + "/wire.log";
	// qemu-user takes a SIGSEGV or SIGBUS sent to it for a fault of its own
	// and dies of it: the signals that tell of a fault are sent natively.
	std::string faults = under_emulator() ? "" : "SEGV BUS";
	program p = start_program(
		argv, {"ZEDUVAR=" + TOOL, "SEQ=" + seq, "LOG=" + log, "FAULTS=" + faults});
	program_result r = finish_program(p);
	unlink(seq.c_str());
	unlink(log.c_str());
	rmdir(dir);

	EXPECT_EQ(r.status, c.status) << r.err;
	std::vector<received> lines = received_lines(r.err);
	const received *last_ptt = nullptr;
	for (const received &l : lines)
		if (l.text.rfind("AL~RW_PTT", 0) == 0)
			last_ptt = &l;
	ASSERT_NE(last_ptt, nullptr) << r.err;
	EXPECT_EQ(last_ptt->text, "AL~RW_PTT00\\r\\n") << r.err;
	EXPECT_LT(last_ptt->at, upper_bound_s(c.release_by_s)) << r.err;
}

std::string name_of(const testing::TestParamInfo<hostile_case> &info)
{
	return info.param.name;
}

// Background jobs of a script start with SIGINT ignored, so the scripts
// signal with TERM and HUP.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Run, Hostile, testing::Values(
	hostile_case{.name = "SigpipeOnStderr", .sim = {"--baud", "0"},
		     .sequence = "ptt on\nother NOPE\nptt off\n",
		     .script = "$ZEDUVAR -f $SEQ 2>&1 | true; exit ${PIPESTATUS[0]}", .status = 1},
	hostile_case{.name = "SigpipeOnTrace", .sim = {"--baud", "0"}, .sequence = KEYED_WHO,
		     .script = "$ZEDUVAR -t -f $SEQ | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}",
		     .status = 0, .release_by_s = 20},
	// The reader wakes long after the sequence has let go of the radio.
	hostile_case{.name = "ReaderThatSleeps", .sim = {"--baud", "0"}, .sequence = KEYED_WHO,
		     .script = FULL_PIPE "$ZEDUVAR -t -f $SEQ; } | (sleep 12; cat >/dev/null); exit ${PIPESTATUS[0]}",
		     .status = 0, .release_by_s = 10},
	hostile_case{.name = "LateAcknowledgement", .sim = {"--latency", "600"},
		     .sequence = "ptt on\nwait 1\nptt off\n", .script = "$ZEDUVAR -f $SEQ", .status = 1},
	hostile_case{.name = "SignalDuringLastStep", .sim = {}, .sequence = "ptt on\nwait 5\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "sleep 0.5; kill -TERM $p; wait $p", .status = 1,
		     .release_by_s = 4},
	hostile_case{.name = "SignalsInARow", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "sleep 0.5; for s in TERM HUP TERM HUP TERM; do "
		     "kill -$s $p; done; wait $p", .status = 1, .release_by_s = 4},
	// The second TERM cuts the release's wait short, and on a loaded
	// machine the HUP after it can come once the port is let go, when it
	// ends the run by its default: either status is the run's own.
	hostile_case{.name = "SignalsDuringRelease", .sim = {"--latency", "300"}, .sequence = "ptt on\nwait 5\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "sleep 0.8; kill -TERM $p; sleep 0.05; "
		     "kill -TERM $p; kill -HUP $p; wait $p; st=$?; [ $st = 129 ] && st=1; exit $st",
		     .status = 1, .release_by_s = 4},
	hostile_case{.name = "UserSignal", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "sleep 0.5; kill -USR1 $p; wait $p", .status = 1,
		     .release_by_s = 4},
	hostile_case{.name = "SignalDuringCommand", .sim = {"--latency", "300"}, .sequence = "",
		     .script = "$ZEDUVAR ptt on & p=$!; " UNTIL_PORT_HELD "sleep 0.1; kill -TERM $p; "
		     "wait $p", .status = 1},
	hostile_case{.name = "Timeout", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "timeout 0.5 $ZEDUVAR -f $SEQ", .status = 124, .release_by_s = 4},
	// Signals past the usual few, each as a run holds the keyed port: every
	// one is a stop, where each ended the run keyed. A run whose status is
	// not 1 ends the loop with it; the sequence's wait outlasts any delay
	// of the signal on a loaded machine.
	hostile_case{.name = "SignalsOfEveryKind", .sim = {}, .sequence = "ptt on\nwait 5\n",
		     .script = "for s in PWR VTALRM PROF IO XCPU TRAP $FAULTS RTMIN+3 RTMAX; do "
		     "$ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "kill -$s $p; wait $p; st=$?; "
		     "[ $st = 1 ] || exit $st; done; exit 1", .status = 1, .release_by_s = 10},
	// SIGKILL at every step of a keyed run: its guardian releases the
	// transmitter. The status is the killed run's.
	// The kill comes once the log shows the guardian on, just before the
	// keying is written (the log's line for the bytes comes only with the
	// answer); a loaded machine may deliver it only after the answer, when
	// the run has ended keyed as asked: that is released and the run tried
	// again.
	hostile_case{.name = "KilledDuringTheKeyingWait", .sim = {"--latency", "300"}, .sequence = "",
		     .script = "for try in 1 2 3 4 5; do : >$LOG; $ZEDUVAR -d ptt on 2> >(cat >$LOG) & p=$!; "
		     UNTIL_LOGGED("# guardian on") "kill -KILL $p 2>/dev/null; wait $p; status=$?; "
		     "[ $status = 0 ] || break; $ZEDUVAR ptt off; done; " GUARDIAN_ENDS,
		     .status = 128 + SIGKILL},
	hostile_case{.name = "KilledOnceAcknowledged", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -d -f $SEQ 2> >(cat >$LOG) & p=$!; " UNTIL_LOGGED("# wait")
		     "kill -KILL $p; " KILLED_RUN_ENDS,
		     .status = 128 + SIGKILL, .release_by_s = 4},
	hostile_case{.name = "KilledInALaterCommand", .sim = {"--latency", "300"},
		     .sequence = "ptt on\nfreq 14.2\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -d -f $SEQ 2> >(cat >$LOG) & p=$!; " UNTIL_LOGGED("-> AL~RW_RXF")
		     "kill -KILL $p; " KILLED_RUN_ENDS, .status = 128 + SIGKILL, .release_by_s = 4},
	hostile_case{.name = "KilledInItsOwnRelease", .sim = {"--latency", "300"},
		     .sequence = "ptt on\nwait 5\n",
		     .script = "$ZEDUVAR -d -f $SEQ 2> >(cat >$LOG) & p=$!; " UNTIL_LOGGED("# wait") "kill -TERM $p; "
		     UNTIL_LOGGED("releasing") "kill -KILL $p; " KILLED_RUN_ENDS, .status = 128 + SIGKILL,
		     .release_by_s = 4},
	// A guardian killed while the transmitter was released guards nothing:
	// the next keying starts another, which releases it. The 3 s leave a
	// slow script room to kill the first before the second keying.
	hostile_case{.name = "KilledAfterItsGuardian", .sim = {},
		     .sequence = "ptt on\nptt off\nwait 3\nptt on\nwait 5\n",
		     .script = "$ZEDUVAR -d -f $SEQ 2> >(cat >$LOG) & p=$!; " UNTIL_LOGGED("# wait 3000")
		     "for c in $(pgrep -P $p); do ls -l /proc/$c/fd | grep -q -- \"-> $TARV_PORT\\$\" && "
		     "kill -KILL $c; done; " UNTIL_LOGGED("# wait 5000") "kill -KILL $p; " KILLED_RUN_ENDS,
		     .status = 128 + SIGKILL, .release_by_s = 6},
	// The whole process group, as a terminal's or a supervisor's signal
	// reaches it: the guardian has left it.
	hostile_case{.name = "GroupKilled", .sim = {"--latency", "300"}, .sequence = "ptt on\nwait 5\n",
		     .script = "set -m; $ZEDUVAR -f $SEQ & p=$!; " UNTIL_PORT_HELD "sleep 0.5; kill -KILL -$p; "
		     KILLED_RUN_ENDS, .status = 128 + SIGKILL, .release_by_s = 4},
	// A log past the file size limit: the write fails, and the run goes on
	// to its release, where SIGXFSZ would have ended it keyed.
	hostile_case{.name = "LogPastTheFileSizeLimit", .sim = {}, .sequence = "ptt on\nother NOPE\nptt off\n",
		     .script = "head -c 4096 /dev/zero >$LOG; (ulimit -f 4; exec $ZEDUVAR -d -f $SEQ 2>>$LOG)",
		     .status = 1},
	// Under nohup, SIGHUP stays ignored and the sequence plays to its end.
	hostile_case{.name = "Nohup", .sim = {}, .sequence = "ptt on\nwait 1\nptt off\n",
		     .script = "nohup $ZEDUVAR -f $SEQ >/dev/null 2>&1 & p=$!; sleep 0.3; kill -HUP $p; "
		     "wait $p", .status = 0}),
	name_of);
// clang-format on

// A simulator serving on a link of its own, its wire log in a file so
// that a long run never waits on it, with the tool run apart from it at a
// terminal of the test's.
struct standing_sim {
	std::string dir, link, seq, log_file;
	program sim;
	standing_sim(const std::string &options, const std::string &sequence)
	{
		char tmpl[] = "/tmp/zeduvar-terminal-XXXXXX";
		dir = mkdtemp(tmpl);
		link = dir + "/rig";
		seq = dir + "/key.seq";
		log_file = dir + "/wire.log";
		std::ofstream(seq) << sequence;
		sim = start_program(
			{"/bin/sh", "-c",
			 "exec " + SIM + " --link " + link + " " + options + " 2>" + log_file});
		read_line(sim);
	}
	std::string log() const
	{
		std::ifstream in(log_file);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	// Waits until the log holds text, for at most 10 s.
	bool logged(const std::string &text) const
	{
		for (double end = monotonic_seconds() + 10; monotonic_seconds() < end;
		     usleep(10000))
			if (log().find(text) != std::string::npos)
				return true;
		return false;
	}
	// Stops the simulator and returns its whole wire log.
	std::string stop()
	{
		kill(sim.pid, SIGTERM);
		finish_program(sim, 10);
		return log();
	}
	~standing_sim()
	{
		for (const std::string &f : {seq, log_file})
			unlink(f.c_str());
		rmdir(dir.c_str());
	}
};

std::string last_ptt(const std::string &log)
{
	std::string last;
	for (const std::string &line : log_lines(log))
		if (line.rfind("-> AL~RW_PTT", 0) == 0)
			last = line;
	return last;
}

// Ctrl-C pressed again and again at the tool's own terminal: the first
// stops the wait, the others may cut short the wait for the release's
// answer, held back here by the latency, never its writing.
TEST(Terminal, InterruptKeyPressedAgainAndAgain)
{
	standing_sim s("--baud 0 --latency 300", "ptt on\nwait 30\nptt off\n");
	// Its own wire log says when it is in the wait.
	program tool = start_on_terminal({TOOL, "-d", "-p", s.link, "-f", s.seq});
	std::string seen = read_err_until(tool, "# wait");
	ASSERT_NE(seen.find("# wait"), std::string::npos) << seen;
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(type_keys(tool, INTERRUPT_KEY));
	program_result r = finish_program(tool, 20);
	r.err = seen + r.err;
	// A key that reaches it once it has let go of the port ends it as it
	// ends any program (zeduvar(1)), which an emulated run, slow to come
	// to its end, meets: then only after the release and its line.
	bool let_go = r.err.find("# letting go of the port") != std::string::npos;
	EXPECT_TRUE(r.status == 1 || (let_go && r.status == 128 + SIGINT)) << r.status << r.err;
	EXPECT_NE(r.err.find(":2: stopped by signal INT\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("ptt off sent"), std::string::npos) << r.err;
	EXPECT_EQ(last_ptt(s.stop()), "-> AL~RW_PTT00\\r\\n");
}

// A terminal whose output is stopped (Ctrl-S) while the trace goes to it:
// the trace is lost past what the terminal takes, the sequence plays on,
// and the transmitter is released while the terminal is still stopped.
TEST(Terminal, StoppedTerminalHoldsNothing)
{
	standing_sim s("--baud 0", KEYED_WHO);
	program tool = start_on_terminal(
		{"/bin/sh", "-c",
		 "exec " + TOOL + " -t -p " + s.link + " -f " + s.seq + " >/dev/tty"});
	ASSERT_TRUE(type_keys(tool, "\x13"));
	program_result r = finish_program(tool, 60);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(last_ptt(s.stop()), "-> AL~RW_PTT00\\r\\n");
}

} // namespace

namespace {

// A far end that reads late still gets the last command and the release:
// the close discards only what a driver holds and cannot send, never what
// a pty's peer has not read yet.
TEST(Close, LateReaderGetsTheRelease)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	program tool = start_program({TOOL, "-p", p.path, "ptt", "on"});
	program_result r = finish_program(tool, 10);
	std::string wire;
	char buf[256];
	for (ssize_t n; (n = read(p.master, buf, sizeof buf)) > 0;)
		wire.append(buf, static_cast<size_t>(n));
	close_pty_pair(p);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(wire, "AL~RW_PTT01\r\nAL~RW_PTT00\r\n");
}

} // namespace

namespace {

// A stop that comes while the answer to "ptt on" is still on its way, by a
// signal the run takes or by SIGKILL, which leaves the release to the
// guardian: the release goes out at once, and the late answer that comes
// next is not taken for the release's, which is the one after it. One
// answer alone may be either's, so the release is sent once more. The
// far end here answers only once the test has read what it answers.
TEST(Release, LateAnswerIsNotTakenForTheRelease)
{
	const struct {
		int sig;
		const char *answers;       // once both commands are read
		const char *again_answers; // to the release sent again, if it is
		const char *said;
	} rows[] = {
		{SIGTERM, "OK\r\nOK\r\n", nullptr, "ptt off sent, acknowledged\n"},
		{SIGTERM, "OK\r\nAL~RW_PTT00\r\nOK\r\n", nullptr, "ptt off sent, acknowledged\n"},
		{SIGTERM, "OK\r\n", "OK\r\n", "ptt off sent, acknowledged\n"},
		{SIGTERM, "OK\r\n", "", "ptt off sent, not acknowledged\n"},
		{SIGKILL, "OK\r\nOK\r\n", nullptr,
		 "(guardian): the run ended keyed: ptt off sent, acknowledged\n"},
		{SIGKILL, "OK\r\n", "OK\r\n",
		 "(guardian): the run ended keyed: ptt off sent, acknowledged\n"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(strsignal(row.sig)) + " " + row.answers);
		pty_pair p;
		ASSERT_TRUE(open_pty_pair(p));
		program tool = start_program({TOOL, "-p", p.path, "ptt", "on"});
		std::string wire = read_until(p.master, "AL~RW_PTT01\r\n", 10);
		ASSERT_EQ(wire, "AL~RW_PTT01\r\n");
		kill(tool.pid, row.sig);
		wire += read_until(p.master, "AL~RW_PTT00\r\n", 10);
		ASSERT_EQ(wire, "AL~RW_PTT01\r\nAL~RW_PTT00\r\n");
		ASSERT_GT(write(p.master, row.answers, strlen(row.answers)), 0);
		if (row.again_answers != nullptr) {
			EXPECT_EQ(read_until(p.master, "AL~RW_PTT00\r\n", 10), "AL~RW_PTT00\r\n");
			ASSERT_EQ(write(p.master, row.again_answers, strlen(row.again_answers)),
				  static_cast<ssize_t>(strlen(row.again_answers)));
		}
		program_result r = finish_program(tool, 20);
		char more[64];
		EXPECT_LE(read(p.master, more, sizeof more), 0) << "nothing more is sent";
		EXPECT_EQ(r.status, row.sig == SIGKILL ? 128 + SIGKILL : 1);
		EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
		close_pty_pair(p);
	}
}

// A signal during the wait for a held port ends the wait at once: the run
// stops with status 1, sends nothing, and says so.
TEST(LockWait, SignalEndsIt)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	int holder = open(p.path.c_str(), O_RDWR | O_NOCTTY);
	ASSERT_EQ(flock(holder, LOCK_EX), 0);
	program tool = start_program({"zeduvar", "-p", p.path, "ptt", "on"}, {}, {.path = TOOL});
	// Into the wait: an emulated run can take longer than the sleep alone
	// to start, and a signal before it catches stops ends it by default.
	for (int i = 0; i < 500 && !has_open(tool.pid, p.path); i++)
		usleep(10000);
	usleep(300000);
	kill(tool.pid, SIGTERM);
	program_result r = finish_program(tool, 10);
	char buf[64];
	ssize_t n = read(p.master, buf, sizeof buf);
	close(holder);
	close_pty_pair(p);
	EXPECT_EQ(r.status, 1);
	// The program's name is its argv[0], which an emulator's wrapper
	// does not pass on.
	const std::string said = ": stopped by signal TERM\nERROR\n";
	EXPECT_TRUE(r.err.size() > said.size() &&
		    r.err.compare(r.err.size() - said.size(), said.size(), said) == 0)
		<< r.err;
	EXPECT_LT(r.seconds, upper_bound_s(1.5, 0.3));
	EXPECT_LE(n, 0) << "nothing is sent";
}

} // namespace

namespace {

// Job control never stops a run that holds the port: the suspend key, and a
// background job's write to a terminal set to "tostop", would otherwise
// leave the port held, and the transmitter keyed, until someone continues
// it. A shell with job control runs the tool as its job.
TEST(Terminal, JobControlDoesNotStopTheRun)
{
	const struct {
		const char *name;
		std::string sequence, script, keys;
		int status;
	} rows[] = {
		{"SuspendKey", "ptt on\nwait 1\nptt off\n",
		 "set -m; $ZEDUVAR -d -p $LINK -f $SEQ 2>/dev/tty; echo \"status $?\"", SUSPEND_KEY,
		 0},
		// Once the port is let go, its report stops it as any background
		// job's (128 + SIGTTOU): the release is long on the wire by then.
		{"BackgroundWriteWithTostop", "ptt on\nother NOPE\nptt off\n",
		 "set -m; stty tostop; $ZEDUVAR -p $LINK -f $SEQ 2>/dev/tty & wait $!; echo "
		 "\"status $?\"",
		 "", 128 + SIGTTOU},
	};
	for (const auto &row : rows) {
		standing_sim s("--baud 0", row.sequence);
		program shell =
			start_on_terminal({"/bin/sh", "-c", row.script},
					  {"ZEDUVAR=" + TOOL, "LINK=" + s.link, "SEQ=" + s.seq});
		if (!row.keys.empty()) {
			std::string seen = read_terminal(shell, "# wait");
			ASSERT_NE(seen.find("# wait"), std::string::npos) << row.name << seen;
			ASSERT_TRUE(type_keys(shell, row.keys));
		}
		EXPECT_EQ(read_line(shell), "status " + std::to_string(row.status)) << row.name;
		finish_program(shell, 10);
		EXPECT_EQ(last_ptt(s.stop()), "-> AL~RW_PTT00\\r\\n") << row.name;
	}
}

} // namespace

namespace {

// The messages of a run that a stopped terminal could not take while the
// port was held are told once it is let go, when the terminal goes on:
// the release line above all.
TEST(Terminal, StoppedTerminalGetsTheMessagesLater)
{
	standing_sim s("--baud 0", "ptt on\nwait 30\nptt off\n");
	program tool =
		start_on_terminal({"/bin/sh", "-c", "exec $ZEDUVAR -p $LINK -f $SEQ 2>/dev/tty"},
				  {"ZEDUVAR=" + TOOL, "LINK=" + s.link, "SEQ=" + s.seq});
	ASSERT_TRUE(s.logged("<- OK")) << s.log();
	ASSERT_TRUE(type_keys(tool, "\x13"));
	usleep(100000);
	kill(tool.pid, SIGTERM);
	EXPECT_TRUE(s.logged("-> AL~RW_PTT00")) << s.log();
	ASSERT_TRUE(type_keys(tool, "\x11"));
	std::string seen = read_terminal(tool, "ERROR");
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(seen.find("stopped by signal TERM"), std::string::npos) << seen;
	EXPECT_NE(seen.find("ptt off sent, acknowledged"), std::string::npos) << seen;
	s.stop();
}

} // namespace

namespace {

// A log on a frozen file system: the run releases the transmitter and
// lets go of the port without writing a word there, and tells it all once
// the disk thaws, where its failure line used to hold the keyed port until
// the thaw.
TEST(FrozenLog, HoldsNothing)
{
	frozen_disk disk;
	if (!disk.why_not.empty())
		GTEST_SKIP() << disk.why_not;
	std::string log = disk.mount + "/zeduvar.log";
	std::ofstream(log) << "";
	standing_sim s("--baud 0", "ptt on\nother NOPE\nptt off\n");
	ASSERT_TRUE(disk.freeze());
	// Opened before the run, as a shell's redirection would be; an open
	// for appending does not wait on the freeze.
	program tool = start_program({"/bin/sh", "-c",
				      "exec 3>>" + log + "; exec " + TOOL + " -d -p " + s.link +
					      " -f " + s.seq + " 2>&3"});
	EXPECT_TRUE(s.logged("-> AL~RW_PTT00")) << s.log();
	bool let_go = false;
	for (double end = monotonic_seconds() + upper_bound_s(3); monotonic_seconds() < end;
	     usleep(10000))
		if ((let_go = !has_open(tool.pid, s.link)))
			break;
	EXPECT_TRUE(let_go) << "the port is still open while the disk is frozen";
	disk.thaw();
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 1);
	std::string told = read_file(log);
	EXPECT_NE(told.find(":2: not acknowledged\n"), std::string::npos) << told;
	EXPECT_NE(told.find("ptt off sent, acknowledged\n"), std::string::npos) << told;
	EXPECT_NE(told.find("# letting go of the port\n"), std::string::npos) << told;
	s.stop();
}

} // namespace

namespace {

// Standard error on a pty's master side, as a terminal emulator or an
// expect(1) script gives it: opened again through /proc it would be a new
// pty that nobody reads, so what the run tells while it holds the port is
// kept, and reaches the pty once the port is let go.
TEST(Streams, PtyMasterGetsTheMessages)
{
	pty_pair err;
	ASSERT_TRUE(open_pty_pair(err));
	int inherited = dup(err.master);
	ASSERT_GE(inherited, 3);
	program tool = start_program(
		{"/bin/sh", "-c",
		 "exec " + TOOL + " -p /dev/null ptt on 2>&" + std::to_string(inherited)});
	program_result r = finish_program(tool, 10);
	close(inherited);
	std::string told = read_until(err.slave, "ERROR\n", upper_bound_s(2));
	close_pty_pair(err);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(told.find(": the command did not finish: ptt off sent, not acknowledged"),
		  std::string::npos)
		<< told;
	EXPECT_NE(told.find("ERROR"), std::string::npos) << told;
}

} // namespace

namespace {

// A wire log far longer than what a run keeps, into a reader that only
// reads once the run has ended, or into a file: the log gives way, and the
// failure line and the release notice still reach the reader.
TEST(Streams, ReleaseNoticeOutlivesALongLog)
{
	const struct {
		const char *name, *script;
	} rows[] = {
		// The reader starts once the release is on the wire: from the
		// moment the run lets go of the port, it waits for its reader.
		{"PausedPipe", "($TOOL -d -p $LINK -f $SEQ; echo $? >$DONE) 2>&1 >/dev/null | "
			       "{ until grep -q PTT00 $SIMLOG; do sleep 0.05; done; cat; }"},
		{"File", "$TOOL -d -p $LINK -f $SEQ 2>$DONE.log; echo $? >$DONE; cat $DONE.log"},
	};
	for (const auto &row : rows) {
		standing_sim s("--baud 0", "ptt on\n" + repeat("who x\n", 4000) + "other NOPE\n");
		std::string done = s.dir + "/status";
		program shell = start_program({"/bin/bash", "-c", row.script},
					      {"TOOL=" + TOOL, "LINK=" + s.link, "SEQ=" + s.seq,
					       "DONE=" + done, "SIMLOG=" + s.log_file});
		program_result r = finish_program(shell, 60);
		EXPECT_EQ(read_file(done), "1\n") << row.name;
		EXPECT_GT(r.out.size(), size_t{32} * 1024) << row.name;
		EXPECT_NE(r.out.find(":4002: not acknowledged\n"), std::string::npos) << row.name;
		EXPECT_NE(r.out.find(": the sequence did not finish: ptt off sent, acknowledged\n"),
			  std::string::npos)
			<< row.name;
		EXPECT_NE(r.out.find("ERROR\n"), std::string::npos) << row.name;
		unlink(done.c_str());
		unlink((done + ".log").c_str());
		EXPECT_EQ(last_ptt(s.stop()), "-> AL~RW_PTT00\\r\\n") << row.name;
	}
}

} // namespace

namespace {

// Runs script under the simulator, with its options, and $ZEDUVAR the
// tool; returns its status and the simulator's log.
program_result simulated(const std::vector<std::string> &options, const std::string &script)
{
	std::vector<std::string> argv = {SIM};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.insert(argv.end(), {"--", "/bin/bash", "-c", script});
	return run_program(argv, {"ZEDUVAR=" + TOOL});
}

// The process group killed outright while the guardian is still on its way
// out of the session: strace holds it back before its setsid. The run must
// not key before its guardian is out of reach of the group's signals, or
// both end and the transmitter stays keyed. The run is a job of a shell
// under strace, so that strace, whose end would end what it traces, is not
// in the group; the signal comes in the sequence's wait, while the guardian
// is held back, and the status is the shell's.
TEST(Guardian, GroupKilledBeforeItLeavesTheSession)
{
	if (!on_path("strace") || under_emulator())
		GTEST_SKIP() << "needs strace, natively";
	program_result r = simulated(
		{"--baud", "0"},
		"f=$(mktemp); printf 'ptt on\\nwait 8\\n' >$f.seq; "
		"strace -f -o /dev/null -e trace=setsid -e inject=setsid:delay_enter=2000000 "
		"/bin/bash -c 'set -m; $ZEDUVAR -f '$f.seq' & echo $! >'$f'; wait $!' & s=$!; "
		"for i in $(seq 500); do j=$(cat $f) && [ -n \"$j\" ] && pgrep -P $j >/dev/null && "
		"break; sleep 0.01; done; sleep 0.3; rm $f $f.seq; kill -KILL -$j; "
		"p=$s; " KILLED_RUN_ENDS);
	EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
	EXPECT_NE(r.err.find("ptt off, gain"), std::string::npos) << r.err;
}

// A keying run killed as it removes its lock files, once its guardian has
// let go: they name the guardian by then, which removes them as it ends,
// or they would be left naming no live process. A first run under strace
// counts the removals before the first lock file's; the second is killed
// at that one.
TEST(Guardian, RunKilledAsItRemovesItsLockFiles)
{
	if (!on_path("strace") || under_emulator())
		GTEST_SKIP() << "needs strace, natively";
	program_result r = simulated(
		{"--baud", "0"},
		"f=$(mktemp); strace -o $f -e trace=unlinkat $ZEDUVAR ptt on || exit 2; "
		"k=$(grep -n 'unlinkat(.*\"LCK\\.' $f | head -1 | cut -d: -f1); rm $f; "
		"[ -n \"$k\" ] || exit 3; "
		"strace -o /dev/null -e trace=unlinkat -e inject=unlinkat:signal=KILL:when=$k "
		"$ZEDUVAR ptt on; status=$?; " PORT_LOCK_FILES
		"for i in $(seq 1000); do left=; for f in $locks; do [ -e /run/lock/$f ] && "
		"left=$f; "
		"done; [ -z \"$left\" ] && break; sleep 0.01; done; "
		"[ -z \"$left\" ] || { echo left: $left >&2; for f in $locks; do rm -f "
		"/run/lock/$f; done; exit 99; }; "
		"exit $status");
	EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
}

// A guardian that was stopped (SIGSTOP) reads nothing, and what the run
// tells it fills their socket: a run that could not tell it of a keying
// does not key, or a run killed then would leave the transmitter keyed,
// the guardian, continued, having heard only of the release before.
TEST(Guardian, StoppedGuardianMissesNoKeying)
{
	// Each answer takes 2 ms, so that however slowly the script finds and
	// stops the guardian, hundreds of commands are still to come.
	program_result r = simulated(
		{"--baud", "0", "--latency", "2"},
		"f=$(mktemp); LOG=$f.log; { printf 'ptt on\\nptt off\\n'; for i in $(seq 1000); "
		"do echo freq 14.2; done; printf 'ptt on\\nwait 8\\n'; } >$f; "
		"mkfifo $f.fifo; cat $f.fifo >$LOG & $ZEDUVAR -d -f $f 2>$f.fifo & p=$!; "
		"for i in $(seq 500); do g=$(pgrep -P $p) && break; sleep 0.01; done; "
		"kill -STOP $g; "
		"for i in $(seq 3000); do grep -q -e 'wait 8000' -e 'not sent' $LOG && break; "
		"sleep 0.01; done; "
		"kill -KILL $p; kill -CONT $g; grep 'not sent' $LOG >&2; rm $f $f.fifo $LOG; "
		"status=0; " GUARDIAN_ENDS);
	std::string last;
	for (const received &line : received_lines(r.err))
		if (line.text.rfind("AL~RW_PTT", 0) == 0)
			last = line.text;
	EXPECT_EQ(last, "AL~RW_PTT00\\r\\n") << "keyed at the end";
	EXPECT_NE(r.err.find(":1003: not sent: can't start the guardian"), std::string::npos)
		<< r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
	EXPECT_EQ(r.status, 0) << "a lock file left";
}

// A keying run that has ended has let go of the port: its guardian holds
// the flock no longer either, so a program that tries the lock right after
// it, as a script does, finds it free.
TEST(Guardian, PortFreeOnceTheRunEnds)
{
	program_result r = simulated(
		{"--baud", "0"},
		"for i in $(seq 100); do $ZEDUVAR ptt on || exit 2; flock -n $TARV_PORT true || "
		"{ echo still held after run $i >&2; exit 3; }; $ZEDUVAR ptt off || exit 4; done");
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace

namespace {

// A trace longer than what the run holds back, into a regular file: the
// run does not write the file while it holds the port, and keeps what goes
// to it for then, where it used to drop all but the last of it.
TEST(Streams, LongTraceIntoAFileIsKept)
{
	standing_sim s("--baud 0", repeat("who x\n", 1000));
	std::string file = s.dir + "/trace";
	program_result r =
		run_program({"/bin/sh", "-c",
			     "exec " + TOOL + " -t -p " + s.link + " -f " + s.seq + " >" + file});
	std::string trace = read_file(file);
	unlink(file.c_str());
	s.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	const std::string answers = repeat("ZEDUVAR-SIM 1.0\r\nOK\r\n", 1000);
	EXPECT_EQ(trace.size(), answers.size());
	EXPECT_TRUE(trace == answers);
}

} // namespace

namespace {

// To the last moment of a keying run its lock files name a live process:
// its guardian, relabelled to, ends only after the run has removed them,
// never as soon as it is told to let go, or they would name an ended
// process while the run still holds the port, for another program to take
// as stale. strace tells the order.
TEST(Guardian, LockFilesNameALiveProcessToTheEnd)
{
	if (!on_path("strace") || under_emulator())
		GTEST_SKIP() << "needs strace, natively";
	program_result r = simulated(
		{"--baud", "0"},
		"f=$(mktemp); strace -f -o $f -e trace=unlinkat,exit_group $ZEDUVAR ptt on || exit "
		"2; "
		"run=$(head -1 $f | cut -d' ' -f1); "
		"removed=$(grep -n \"^$run .*unlinkat(.*LCK\\.\" $f | tail -1 | cut -d: -f1); "
		"ended=$(grep -n '+++ exited' $f | grep -v \"^[0-9]*:$run \" | cut -d: -f1); rm "
		"$f; "
		"[ -z \"$removed\" ] || [ \"$ended\" -gt \"$removed\" ] || "
		"{ echo guardian ended at $ended, lock files removed at $removed >&2; exit 3; }");
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
