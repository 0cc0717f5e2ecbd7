// SPDX-License-Identifier: MIT
// Never keyed: whatever ends a run once "ptt on" is on the wire (a reader
// that went away, one that stopped reading, a late answer, signals, one or
// many), "ptt off" follows it onto the simulator's wire before the run ends.
#include "spawn.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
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

// Enough answers to "who" to fill a pipe that nobody reads.
const std::string KEYED_WHO = "ptt on\n" + repeat("who x\n", 4000) + "ptt off\n";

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
	program p = start_program(argv, {"ZEDUVAR=" + TOOL, "SEQ=" + seq});
	program_result r = finish_program(p);
	unlink(seq.c_str());
	rmdir(dir);

	EXPECT_EQ(r.status, c.status) << r.err;
	std::vector<received> lines = received_lines(r.err);
	const received *last_ptt = nullptr;
	for (const received &l : lines)
		if (l.text.rfind("AL~RW_PTT", 0) == 0)
			last_ptt = &l;
	ASSERT_NE(last_ptt, nullptr) << r.err;
	EXPECT_EQ(last_ptt->text, "AL~RW_PTT00\\r\\n") << r.err;
	EXPECT_LT(last_ptt->at, c.release_by_s) << r.err;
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
		     .script = "$ZEDUVAR -t -f $SEQ | (sleep 8; cat >/dev/null); exit ${PIPESTATUS[0]}",
		     .status = 0, .release_by_s = 7},
	hostile_case{.name = "LateAcknowledgement", .sim = {"--latency", "600"},
		     .sequence = "ptt on\nwait 1\nptt off\n", .script = "$ZEDUVAR -f $SEQ", .status = 1},
	hostile_case{.name = "SignalDuringLastStep", .sim = {}, .sequence = "ptt on\nwait 5\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; sleep 0.5; kill -TERM $p; wait $p", .status = 1,
		     .release_by_s = 4},
	hostile_case{.name = "SignalsInARow", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; sleep 0.5; for s in TERM HUP TERM HUP TERM; do "
		     "kill -$s $p; done; wait $p", .status = 1, .release_by_s = 4},
	hostile_case{.name = "SignalsDuringRelease", .sim = {"--latency", "300"}, .sequence = "ptt on\nwait 5\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; sleep 0.8; kill -TERM $p; sleep 0.05; "
		     "kill -TERM $p; kill -HUP $p; wait $p", .status = 1, .release_by_s = 4},
	hostile_case{.name = "UserSignal", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "$ZEDUVAR -f $SEQ & p=$!; sleep 0.5; kill -USR1 $p; wait $p", .status = 1,
		     .release_by_s = 4},
	hostile_case{.name = "SignalDuringCommand", .sim = {"--latency", "300"}, .sequence = "",
		     .script = "$ZEDUVAR ptt on & p=$!; sleep 0.1; kill -TERM $p; wait $p", .status = 1},
	hostile_case{.name = "Timeout", .sim = {}, .sequence = "ptt on\nwait 5\nptt off\n",
		     .script = "timeout 0.5 $ZEDUVAR -f $SEQ", .status = 124, .release_by_s = 4},
	// Under nohup, SIGHUP stays ignored and the sequence plays to its end.
	hostile_case{.name = "Nohup", .sim = {}, .sequence = "ptt on\nwait 1\nptt off\n",
		     .script = "nohup $ZEDUVAR -f $SEQ >/dev/null 2>&1 & p=$!; sleep 0.3; kill -HUP $p; "
		     "wait $p", .status = 0}),
	name_of);
// clang-format on

} // namespace
