// SPDX-License-Identifier: MIT
// Sequences (-f): the reader's rules, and the tool end to end playing a
// file or stdin against a scripted transceiver on a pty.
#include "core/encode.h"
#include "front/sequence.h"

#include "spawn.h"
#include "tool_case.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A folder for the table's files, made when the table is and removed with
// them when the tests end: some are 16 MiB, and every run makes its own.
struct table_folder {
	std::string dir;
	std::vector<std::string> files;
	table_folder()
	{
		char tmpl[] = "/tmp/zeduvar-sequence-XXXXXX";
		dir = mkdtemp(tmpl);
	}
	~table_folder()
	{
		for (const std::string &f : files)
			unlink(f.c_str());
		rmdir(dir.c_str());
	}
};

table_folder &the_folder()
{
	static table_folder f;
	return f;
}

const std::string &folder()
{
	return the_folder().dir;
}

// Writes text to a file of the folder and returns its path.
std::string file(const std::string &name, const std::string &text)
{
	std::string path = folder() + "/" + name;
	std::ofstream(path, std::ios::binary) << text;
	the_folder().files.push_back(path);
	return path;
}

std::string lines(size_t n, const std::string &line)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += line;
	return s;
}

const std::string three = file("three", "freq 14.2\nmode usb\npower low\n");
const std::string three_wire = "AL~RW_RXF14200000\r\nAL~RW_RFM00\r\nAL~RW_PWR01\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Played, Tool, testing::Values(
	tool_case{.name = "InOrder", .run = {.args = {"-r", "-f", three}, .play = {.answers = {OK, OK, OK}}},
		  .status = 0, .wire = three_wire, .out = "", .err = "OK\n"},
	tool_case{.name = "CommentsAndBlankLines", .run = {.args = {"-f", file("comments",
		  "# 20 m\n\n  \t \n   # indented\n  ptt on\n")}, .play = {.answers = {OK}}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "CrLfLines", .run = {.args = {"-f", file("crlf", "freq 7.074\r\nmode lsb\r\n")},
		  .play = {.answers = {OK, OK}}}, .status = 0,
		  .wire = "AL~RW_RXF7074000\r\nAL~RW_RFM01\r\n"},
	tool_case{.name = "OtherKeepsTheRestOfTheLine", .run = {.args = {"-f", file("other",
		  "other AL~X Y\nother \t two  spaces  \nother \n")}, .play = {.answers = {OK, OK, OK}}},
		  .status = 0, .wire = "AL~X Y\r\ntwo  spaces  \r\n\r\n"},
	tool_case{.name = "LastLineWithoutNewline", .run = {.args = {"-f", file("nonl", "ptt off")},
		  .play = {.answers = {OK}}},
		  .status = 0, .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "Stdin", .run = {.args = {"-f", "-"},
		  .start = {.input = "ptt on\nptt off\n"}, .play = {.answers = {OK, OK}}},
		  .status = 0, .wire = "AL~RW_PTT01\r\nAL~RW_PTT00\r\n"},
	// Only the lower bound: load never makes a pause shorter.
	tool_case{.name = "Wait", .run = {.args = {"-f", file("wait", "ptt on\nwait 0.6\nptt off\n")},
		  .play = {.answers = {OK, OK}}}, .status = 0,
		  .wire = "AL~RW_PTT01\r\nAL~RW_PTT00\r\n", .out = "", .err = "",
		  .line = line_state::raw, .min_s = 0.6, .max_s = 3},
	tool_case{.name = "TraceOfEachReply", .run = {.args = {"-t", "-f", file("who", "who ?\nwho ?\n")},
		  .play = {.answers = {"ID 1\r\nOK\r\n", "ID 2\r\nOK\r\n"}}}, .status = 0,
		  .wire = "AL~WHO\r\nAL~WHO\r\n", .out = "ID 1\r\nOK\r\nID 2\r\nOK\r\n"},
	// The largest text there is, whose last line has no LF: its end is
	// marked within the buffer, not one byte past it.
	tool_case{.name = "FullWithoutNewline", .run = {.args = {"-f", file("full", lines(SEQUENCE_BYTES / 8 - 1,
		  "# x  x \n") + "ptt  off")}, .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT00\r\n"},
	// Nothing to send: the port is not even opened.
	tool_case{.name = "Empty", .run = {.args = {"-r", "-f", file("empty", "# nothing yet\n")}},
		  .status = 0, .wire = "", .out = "", .err = "OK\n", .line = line_state::untouched}),
	name_of);
// clang-format on

// The first command that is not acknowledged ends the run: later lines
// never reach the wire, and a keyed transmitter is released.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Stopped, Tool, testing::Values(
	tool_case{.name = "FailureInTheMiddle", .run = {.args = {"-f", three}, .play = {.answers = {OK, ""}}},
		  .status = 1, .wire = "AL~RW_RXF14200000\r\nAL~RW_RFM00\r\n", .out = "",
		  .err = three + ":2: not acknowledged\n" + ERROR, .line = line_state::raw,
		  .min_s = 0.5, .max_s = 3},
	tool_case{.name = "KeyedThenFailed", .run = {.args = {"-f", file("keyed", "ptt on\nfreq 14.2\nptt off\n")},
		  .play = {.answers = {OK, "", OK}}}, .status = 1,
		  .wire = "AL~RW_PTT01\r\nAL~RW_RXF14200000\r\nAL~RW_PTT00\r\n", .out = "",
		  .err = folder() + "/keyed:2: not acknowledged\n" + folder() +
		  "/keyed: the sequence did not finish: ptt off sent, acknowledged\n" + ERROR,
		  .line = line_state::raw, .min_s = 0.5, .max_s = 3},
	tool_case{.name = "KeyedThenSignalled", .run = {.args = {"-f", file("signalled",
		  "ptt on\nwait 30\nptt off\n")}, .play = {.answers = {OK, OK}, .stop_signal = SIGTERM,
		  .stop_after_ms = 300}}, .status = 1,
		  .wire = "AL~RW_PTT01\r\nAL~RW_PTT00\r\n", .out = "",
		  .err = folder() + "/signalled:2: stopped by signal TERM\n" + folder() +
		  "/signalled: the sequence did not finish: ptt off sent, acknowledged\n" + ERROR,
		  .line = line_state::raw, .min_s = 0.3, .max_s = 5},
	tool_case{.name = "SignalledUnkeyed", .run = {.args = {"-q", "-f", file("unkeyed", "ptt off\nwait 30\n"
		  "ptt on\n")}, .play = {.answers = {OK}, .stop_signal = SIGINT, .stop_after_ms = 200}},
		  .status = 1, .wire = "AL~RW_PTT00\r\n", .out = "",
		  .err = "", .line = line_state::raw,
		  .min_s = 0.2, .max_s = 5}),
	name_of);
// clang-format on

// A line the tool would not send as it stands, anywhere in the file: the
// message names it, nothing reaches the wire, the port is never opened.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Rejected, Tool, testing::Values(
	tool_case{.name = "BadParameter", .run = {.args = {"-f", file("param", "freq 14.2\nptt maybe\nmode usb\n")}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/param:2: parameter not accepted\n",
		  .line = line_state::untouched},
	tool_case{.name = "UnknownWord", .run = {.args = {"-f", file("word", "freq 14.2\nmode usb\nfrequency 7\n")}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/word:3: unknown command word\n",
		  .line = line_state::untouched},
	// Two commands on one line by mistake; "other" alone takes the rest of
	// its line, and trailing blanks are no word.
	tool_case{.name = "TwoCommandsOnALine", .run = {.args = {"-f", file("two", "other AL~X Y\nfreq 14.2  \n"
		  "freq 14.074 mode usb\n")}}, .status = 10, .wire = "", .out = "",
		  .err = folder() + "/two:3: words after the parameter\n", .line = line_state::untouched},
	tool_case{.name = "FirstLine", .run = {.args = {"-f", file("first", "ptt\nfreq 14.2\n")}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/first:1: missing parameter\n", .line = line_state::untouched},
	tool_case{.name = "LineTooLong", .run = {.args = {"-f", file("long", "ptt on\nother " +
		  std::string(1000, 'x') + "\n")}}, .status = 10, .wire = "",
		  .out = "", .err = folder() +
		  "/long:2: line too long: the parameter holds more than 999 bytes\n",
		  .line = line_state::untouched},
	tool_case{.name = "WaitTooLong", .run = {.args = {"-f", file("wait61", "wait 60\nwait 60.5\n")}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/wait61:2: wait wants seconds, at most 60\n",
		  .line = line_state::untouched},
	tool_case{.name = "WaitNotANumber", .run = {.args = {"-f", file("waitx", "wait 1s\n")}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/waitx:1: wait wants seconds, at most 60\n",
		  .line = line_state::untouched},
	tool_case{.name = "NulByte", .run = {.args = {"-f", file("nul", std::string("ptt on\nother a\0b\n", 17))}},
		  .status = 10, .wire = "", .out = "", .err = folder() + "/nul:2: NUL byte\n",
		  .line = line_state::untouched},
	tool_case{.name = "TooManyCommands", .run = {.args = {"-f", file("many", lines(10001, "ptt off\n"))}},
		  .status = 10, .wire = "", .out = "",
		  .err = folder() + "/many:10001: more than 10000 commands\n",
		  .line = line_state::untouched},
	tool_case{.name = "TooManyBytes", .run = {.args = {"-f", file("huge", lines(SEQUENCE_BYTES / 8 + 1,
		  "# x  x \n"))}}, .status = 10, .wire = "", .out = "",
		  .err = folder() + "/huge:2097153: more than 16777216 bytes\n",
		  .line = line_state::untouched},
	tool_case{.name = "Missing", .run = {.args = {"-f", "/nonexistent/seq"}}, .status = 10,
		  .wire = "", .out = "", .err = "/nonexistent/seq: No such file or directory\n",
		  .line = line_state::untouched},
	tool_case{.name = "Directory", .run = {.args = {"-f", "/"}}, .status = 10, .wire = "",
		  .out = "", .err = "/: Is a directory\n", .line = line_state::untouched},
	tool_case{.name = "StdinRejected", .run = {.args = {"-f", "-"},
		  .start = {.input = "ptt on\nptt 2\n"}},
		  .status = 10, .wire = "", .out = "", .err = "stdin:2: parameter not accepted\n",
		  .line = line_state::untouched},
	tool_case{.name = "CommandAfterFile", .run = {.args = {"-f", three, "ptt", "on"}},
		  .status = 10, .wire = "", .out = "", .err = usage_text,
		  .line = line_state::untouched}),
	name_of);
// clang-format on

// Up to 10000 commands are taken.
TEST(Sequence, TakesTheLargestSequence)
{
	std::string text = lines(SEQUENCE_MAX, "ptt off\n");
	static sequence_step steps[SEQUENCE_MAX];
	rejection why{};
	EXPECT_EQ(parse_sequence(text.data(), text.size(), steps, SEQUENCE_MAX, &why),
		  static_cast<long>(SEQUENCE_MAX));
	EXPECT_EQ(steps[SEQUENCE_MAX - 1].line, SEQUENCE_MAX);
}

// Each command line is what the single command makes of its word and
// parameter; pauses are whole milliseconds.
TEST(Sequence, StepsOfEachLine)
{
	std::string text = "  mode   CWL\nwait 0.25\nWAIT 60\ngain -10\nwait 7\n";
	sequence_step steps[8];
	rejection why{};
	ASSERT_EQ(parse_sequence(text.data(), text.size(), steps, 8, &why), 5);
	EXPECT_STREQ(steps[0].word, "mode");
	EXPECT_STREQ(steps[0].param, "CWL");
	EXPECT_EQ(steps[1].word, nullptr);
	EXPECT_EQ(steps[1].wait_ms, 250);
	EXPECT_EQ(steps[2].wait_ms, 60000);
	EXPECT_STREQ(steps[3].param, "-10");
	EXPECT_EQ(steps[4].wait_ms, 7000);
	EXPECT_EQ(steps[4].line, 5U);
}

// The limit holds for the value written, not for the milliseconds kept of
// it: digits past the millisecond are dropped, but never let 60 pass.
TEST(Sequence, WaitAtTheLimit)
{
	const struct {
		const char *text;
		int wait_ms; // -1: rejected
	} rows[] = {
		{"wait 60.000\n", 60000},  {"wait 60.0000\n", 60000}, {"wait 60.0009\n", -1},
		{"wait 60.0000001\n", -1}, {"wait 59.9999\n", 59999}, {"wait 0.0001\n", 0},
	};
	for (const auto &row : rows) {
		std::string text = row.text;
		sequence_step steps[1];
		rejection why{};
		long n = parse_sequence(text.data(), text.size(), steps, 1, &why);
		if (row.wait_ms < 0) {
			EXPECT_EQ(n, -1) << row.text;
			continue;
		}
		ASSERT_EQ(n, 1) << row.text;
		EXPECT_EQ(steps[0].wait_ms, row.wait_ms) << row.text;
	}
}

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;

// A single run started while a sequence holds the port waits for it, or
// reports busy; it never lands between two of the sequence's commands.
// It starts once the sequence's lock file names the sequence, which it
// makes once it holds the port; on a loaded machine the pause can outlast
// the 2 s a single run waits, and the run then says busy.
TEST(Sequence, HoldsThePortThroughout)
{
	std::string seq = file("held", "freq 1\nwait 0.5\nfreq 2\n");
	std::string script =
		TOOL + " -f " + seq +
		" & p=$!; lock=/run/lock/LCK..$(echo \"${TARV_PORT#/dev/}\" | tr / _); i=0; "
		"until [ \"$(tr -d ' \\n' < $lock 2>/dev/null)\" = $p ] || [ $i -ge 1000 ]; do "
		"sleep 0.01; i=$((i + 1)); done; " +
		TOOL + " -q freq 3; echo \"single $?\"; wait $p";
	program_result r = run_program({SIM, "--baud", "0", "--", "/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> sent;
	for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = r.err.substr(at, nl - at);
		if (size_t arrow = line.find("-> "); arrow != std::string::npos)
			sent.push_back(line.substr(arrow + 3));
	}
	std::vector<std::string> sequence = {"AL~RW_RXF1000000\\r\\n", "AL~RW_RXF2000000\\r\\n"};
	if (r.out == "single 10\n") {
		EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << r.err;
	} else {
		EXPECT_EQ(r.out, "single 0\n") << r.err;
		sequence.push_back("AL~RW_RXF3000000\\r\\n");
	}
	EXPECT_EQ(sent, sequence) << r.err;
}

} // namespace
