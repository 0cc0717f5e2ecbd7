// SPDX-License-Identifier: MIT
// The built tool end to end, against a scripted transceiver on a pty: the
// bytes on the wire, stdout, stderr, exit status, timing and the line
// settings left on the port.
#include "tool_case.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Argument errors end before the port is opened: the wire stays silent and
// the pty keeps its fresh settings.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Arguments, Tool, testing::Values(
	tool_case{"NoArguments", {}, 10, "", "", usage_text, line_state::untouched},
	tool_case{"OnlyWord", {.args = {"ptt"}}, 10, "", "", usage_text, line_state::untouched},
	tool_case{"ThreeArguments", {.args = {"ptt", "on", "x"}}, 10, "", "", usage_text,
		  line_state::untouched},
	tool_case{"OptionAfterWord", {.args = {"ptt", "-r", "on"}}, 10, "", "", usage_text,
		  line_state::untouched},
	tool_case{"MissingPortArgument", {.args = {"-p"}}, 10, "", "",
		  std::string("zeduvar: option requires an argument -- 'p'\n") + usage_text,
		  line_state::untouched},
	tool_case{"UnknownOption", {.args = {"-x", "ptt", "on"}}, 10, "", "",
		  std::string("zeduvar: invalid option -- 'x'\n") + usage_text,
		  line_state::untouched},
	tool_case{"VersionAlone", {.args = {"-v"}}, 0, "", "zeduvar version 1.0 - one command to the "
		  "transceiver, one answer to the shell\n", "", line_state::untouched},
	tool_case{"VersionLong", {.args = {"--version", "ptt"}}, 0, "", "zeduvar version 1.0 - one "
		  "command to the transceiver, one answer to the shell\n", "", line_state::untouched},
	tool_case{"UnknownLongOption", {.args = {"--bogus", "ptt", "on"}}, 10, "", "",
		  std::string("zeduvar: unrecognized option '--bogus'\n") + usage_text,
		  line_state::untouched},
	tool_case{"ShortHelpIsNoOption", {.args = {"-h", "ptt", "on"}}, 10, "", "",
		  std::string("zeduvar: invalid option -- 'h'\n") + usage_text,
		  line_state::untouched},
	tool_case{"VersionAfterUnknownOption", {.args = {"-x", "-v", "ptt"}}, 0, "",
		  "zeduvar version 1.0 - one command to the transceiver, one answer to the shell\n",
		  "zeduvar: invalid option -- 'x'\n", line_state::untouched},
	tool_case{"OptionsStopAtWord", {.args = {"-r", "gain", "-10"}, .script = reply(OK)}, 0,
		  "AL~RW_RFG01\r\n", "", "OK\n"},
	tool_case{"DoubleDashEndsOptions", {.args = {"--", "gain", "-20"}, .script = reply(OK)}, 0,
		  "AL~RW_RFG02\r\n"}),
	name_of);
// clang-format on

// The port comes from -p, else TARV_PORT even when empty, else the default.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Ports, Tool, testing::Values(
	tool_case{"EmptyEnvironment", {.args = {"ptt", "on"}, .env = ""}, 10, "", "",
		  "Can't open serial port  - No such file or directory\n", line_state::untouched},
	tool_case{"MissingPath", {.args = {"-p", "/nonexistent/tty", "ptt", "on"}}, 10, "", "",
		  "Can't open serial port /nonexistent/tty - No such file or directory\n",
		  line_state::untouched},
	tool_case{"OptionOverridesEnvironment",
		  {.args = {"-p", "{port}", "ptt", "on"}, .env = "/nonexistent/tty", .script = reply(OK)}, 0,
		  "AL~RW_PTT01\r\n"},
	tool_case{"LastOptionWins",
		  {.args = {"-p", "/nonexistent/tty", "-p", "{port}", "ptt", "off"}, .script = reply(OK)},
		  0, "AL~RW_PTT00\r\n"},
	tool_case{"UnknownWordWithMissingPort", {.args = {"bogus", "x"}, .env = "/nonexistent/tty"}, 10, "", "",
		  "Can't open serial port /nonexistent/tty - No such file or directory\n",
		  line_state::untouched},
	// The port is opened and configured before the word is looked at.
	tool_case{"UnknownWordWithPort", {.args = {"bogus", "x"}}, 10, "", "", usage_text},
	tool_case{"RejectedParameter", {.args = {"ptt", "1"}}, 10, "", "", usage_text},
	tool_case{"RejectedFrequency", {.args = {"freq", "abc"}}, 10, "", "", usage_text},
	tool_case{"NotATerminal", {.args = {"-p", "/dev/null", "other", "x"}}, 1, "", "",
		  "%Error 25 from tcgetattr\nerror 25 from tggetattr"
		  "Can't flush input queue - Inappropriate ioctl for device\nERROR\n",
		  line_state::untouched, 0, 0.3}),
	name_of);
// clang-format on

// Every report flag combination, acknowledged and not.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Reports, Tool, testing::Values(
	tool_case{"DefaultAcked", {.args = {"ptt", "on"}, .script = reply(OK)}, 0, "AL~RW_PTT01\r\n"},
	tool_case{"DefaultFailed", {.args = {"ptt", "on"}}, 1, "AL~RW_PTT01\r\n", "", ERROR},
	tool_case{"ReportAcked", {.args = {"-r", "ptt", "on"}, .script = reply(OK)}, 0, "AL~RW_PTT01\r\n",
		  "", "OK\n"},
	tool_case{"ReportFailed", {.args = {"-r", "ptt", "on"}}, 1, "AL~RW_PTT01\r\n", "", ERROR},
	tool_case{"QuietAcked", {.args = {"-q", "ptt", "on"}, .script = reply(OK)}, 0, "AL~RW_PTT01\r\n"},
	tool_case{"QuietFailed", {.args = {"-q", "ptt", "on"}}, 1, "AL~RW_PTT01\r\n"},
	tool_case{"QuietThenReportAcked", {.args = {"-q", "-r", "ptt", "on"}, .script = reply(OK)}, 0,
		  "AL~RW_PTT01\r\n", "", "OK\n"},
	tool_case{"QuietThenReportFailed", {.args = {"-q", "-r", "ptt", "on"}}, 1, "AL~RW_PTT01\r\n"},
	tool_case{"TraceAcked", {.args = {"-t", "ptt", "on"}, .script = reply(OK)}, 0, "AL~RW_PTT01\r\n",
		  OK},
	tool_case{"TraceFailed", {.args = {"-t", "ptt", "on"}, .script = reply("NO\r\n")}, 1,
		  "AL~RW_PTT01\r\n", "NO\r\n"},
	tool_case{"TraceThenReportAcked", {.args = {"-t", "-r", "ptt", "on"}, .script = reply(OK)}, 0,
		  "AL~RW_PTT01\r\n", OK, "OK\n"},
	tool_case{"ReportThenTraceAcked", {.args = {"-r", "-t", "ptt", "on"}, .script = reply(OK)}, 0,
		  "AL~RW_PTT01\r\n", OK},
	tool_case{"ReportThenTraceFailed", {.args = {"-r", "-t", "ptt", "on"}}, 1, "AL~RW_PTT01\r\n"}),
	name_of);
// clang-format on

std::string long_text(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += static_cast<char>('a' + i % 26);
	return s;
}

// What reaches the wire, and what the trace shows of the reply.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Wire, Tool, testing::Values(
	tool_case{"OtherCutAt999", {.args = {"other", long_text(1200)}, .script = reply(OK)}, 0,
		  long_text(999) + "\r\n"},
	tool_case{"OtherEmpty", {.args = {"other", ""}, .script = reply(OK)}, 0, "\r\n"},
	tool_case{"OtherKeepsSpaces", {.args = {"other", "AL~X Y"}, .script = reply(OK)}, 0,
		  "AL~X Y\r\n"},
	tool_case{"WhoAnswerTraced",
		  {.args = {"-t", "WHO", "?"}, .script = reply("AL~WHO\r\nRIG 1\r\nOK\r\nlater")}, 0,
		  "AL~WHO\r\n", "AL~WHO\r\nRIG 1\r\nOK\r\n"},
	tool_case{"FrequencyOnGrid", {.args = {"Freq", "145.7875"}, .script = reply(OK)}, 0,
		  "AL~RW_RXF145787504\r\n"},
	tool_case{"ModeWord", {.args = {"mode", "CWL"}, .script = reply(OK)}, 0, "AL~RW_RFM03\r\n"},
	tool_case{"PowerWord", {.args = {"power", "qrp"}, .script = reply(OK)}, 0, "AL~RW_PWR02\r\n"}),
	name_of);
// clang-format on

// When the acknowledgement counts, and how long the tool waits for it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Acknowledgement, Tool, testing::Values(
	// Done at the last byte of the acknowledgement, with nothing added.
	tool_case{"Plain", {.args = {"ptt", "on"}, .script = reply(OK)}, 0, "AL~RW_PTT01\r\n", "", "",
		  line_state::raw, 0, 0.45},
	tool_case{"AfterEcho", {.args = {"-t", "ptt", "on"}, .script = reply("AL~RW_PTT01\r\nOK\r\n")}, 0,
		  "AL~RW_PTT01\r\n", "AL~RW_PTT01\r\nOK\r\n"},
	tool_case{"MissingCarriageReturn", {.args = {"-t", "ptt", "on"}, .script = reply("OK\n")}, 1,
		  "AL~RW_PTT01\r\n", "OK\n", "", line_state::raw, 0.5, 1.0},
	tool_case{"LowerCase", {.args = {"ptt", "on"}, .script = reply("ok\r\n")}, 1, "AL~RW_PTT01\r\n", "",
		  ERROR, line_state::raw, 0.5, 1.0},
	tool_case{"Silence", {.args = {"ptt", "on"}}, 1, "AL~RW_PTT01\r\n", "", ERROR, line_state::raw, 0.5,
		  1.0},
	// Silence counts from the last byte: each gap is under 0.5 s.
	tool_case{"SlowBytes",
		  {.args = {"-t", "ptt", "on"},
		   .script = {{350, "O"}, {350, "K"}, {350, "\r"}, {350, "\n"}}},
		  0, "AL~RW_PTT01\r\n", OK, "", line_state::raw, 1.4, 2.2},
	tool_case{"SilenceAfterByte", {.args = {"-t", "ptt", "on"}, .script = {{300, "O"}}}, 1,
		  "AL~RW_PTT01\r\n", "O", "", line_state::raw, 0.8, 1.4},
	tool_case{"StaleInputDiscarded",
		  {.args = {"ptt", "on"}, .preset = [](termios &s) { cfmakeraw(&s); }, .stale = OK}, 1,
		  "AL~RW_PTT01\r\n", "", ERROR, line_state::raw, 0.5, 1.0},
	tool_case{"OnlyUpToAcknowledgement", {.args = {"-t", "ptt", "on"}, .script = reply("xOK\r\nOK\r\n")},
		  0, "AL~RW_PTT01\r\n", "xOK\r\n"}),
	name_of);
// clang-format on

// Faults of a plain reading of the protocol, mended.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Mends, Tool, testing::Values(
	// A fresh pty maps CR to NL on input, as a new USB adapter does.
	tool_case{"FreshLineTranslatesNothing", {.args = {"-t", "ptt", "on"}, .script = reply(OK)}, 0,
		  "AL~RW_PTT01\r\n", OK},
	tool_case{"EveryTranslationCleared",
		  {.args = {"-t", "ptt", "on"},
		   .preset = [](termios &s) { s.c_iflag |= INLCR | IGNCR | ICRNL | ISTRIP | IUCLC; },
		   .script = reply(OK)},
		  0, "AL~RW_PTT01\r\n", OK},
	tool_case{"AckAfterStrayO", {.args = {"ptt", "on"}, .script = reply("OOK\r\n")}, 0,
		  "AL~RW_PTT01\r\n"},
	tool_case{"AckAfterBrokenAck", {.args = {"-t", "ptt", "on"}, .script = reply("OK\rOK\r\n")}, 0,
		  "AL~RW_PTT01\r\n", "OK\rOK\r\n"},
	tool_case{"HangupEndsAtOnce", {.args = {"ptt", "on"}, .script = {{50, "", true}}}, 1,
		  "AL~RW_PTT01\r\n", "", ERROR, line_state::any, 0, 0.4}),
	name_of);
// clang-format on

std::vector<step> endless_stream()
{
	std::vector<step> s;
	for (int i = 0; i < 130; i++)
		s.push_back({100, "x"});
	return s;
}

// A line that never stops talking, or never takes the command, ends the run
// 10 s after it began.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Deadline, Tool, testing::Values(
	tool_case{"EndlessReply", {.args = {"ptt", "on"}, .script = endless_stream()}, 1,
		  "AL~RW_PTT01\r\n", "", ERROR, line_state::raw, 10, 11.5},
	tool_case{"OutputStopped", {.args = {"ptt", "on"}, .output_stopped = true}, 1, "", "", ERROR,
		  line_state::raw, 10, 11.5}),
	name_of);
// clang-format on

// A trace into a pipe that nobody reads waits for the port to be let go:
// another run can have the port while this one's output is stuck.
TEST(ToolTrace, NeverHoldsPort)
{
	std::string chunk(2000, 'x');
	tool_run run{.args = {"-t", "ptt", "on"},
		     .script = {{0, chunk}, {50, chunk}, {50, chunk}, {50, OK}},
		     .stdout_stalled = true};
	tool_result r = run_tool(run);
	EXPECT_TRUE(r.released_stalled);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, chunk + chunk + chunk + OK);
}

// Settings outside the ones the exchange needs keep the device's values.
TEST(ToolLine, KeepsOtherSettings)
{
	for (bool on : {false, true}) {
		tool_run run{.args = {"ptt", "on"}, .script = reply(OK)};
		run.preset = on ? [](termios &t) { t.c_iflag |= IUTF8 | IMAXBEL; t.c_cflag |= HUPCL; }
				: [](termios &t) { t.c_iflag &= ~(IUTF8 | IMAXBEL); t.c_cflag &= ~HUPCL; };
		tool_result r = run_tool(run);
		ASSERT_EQ(r.status, 0);
		ASSERT_TRUE(r.have_line);
		expect_raw(r.line);
		EXPECT_EQ(r.line.c_iflag & (IUTF8 | IMAXBEL), r.before.c_iflag & (IUTF8 | IMAXBEL));
		EXPECT_EQ(r.line.c_cflag & HUPCL, r.before.c_cflag & HUPCL);
		EXPECT_EQ(r.line.c_cflag & HUPCL, on ? tcflag_t(HUPCL) : 0U);
	}
}

// Opened without waiting for carrier, and blocking for the reads: only the
// writes run non-blocking, so that the cap holds on a stopped line.
TEST(ToolLine, PortBlocksAfterOpen)
{
	tool_run run{.args = {"ptt", "on"}, .script = {{100, OK}}, .probe_flags = true};
	tool_result r = run_tool(run);
	ASSERT_EQ(r.status, 0);
	ASSERT_NE(r.port_flags, -1);
	EXPECT_EQ(r.port_flags & O_NONBLOCK, 0);
	EXPECT_EQ(r.port_flags & O_ACCMODE, O_RDWR);
}

// --help answers on stdout with status 0, before anything else is looked at.
TEST(ToolHelp, ListsEveryOptionOnStdout)
{
	for (std::vector<std::string> args :
	     {std::vector<std::string>{"--help"}, {"-r", "--help", "ptt", "on"}, {"--help", "x"}}) {
		tool_result r = run_tool({.args = args});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.wire, "");
		EXPECT_EQ(r.out.rfind("Usage: zeduvar [-p port] [-l lines] [-r | -q | -t] [-v] command "
				      "parameter\n",
				      0),
			  0u)
			<< r.out;
		for (const char *option :
		     {"-p port", "-l lines", "-f file", "-r ", "-q ", "-t ", "-v, --version", "--help"})
			EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option;
		for (const char *word : {"ptt", "freq", "mode", "power", "gain", "who", "other"})
			EXPECT_NE(r.out.find(std::string(word) + " "), std::string::npos) << word;
	}
}

TEST(ToolLine, DefaultPort)
{
	struct stat st;
	if (stat("/dev/ttyUSB0", &st) == 0)
		GTEST_SKIP() << "a real /dev/ttyUSB0 is present";
	tool_result r = run_tool({.args = {"ptt", "on"}, .env = nullptr});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port /dev/ttyUSB0 - No such file or directory\n");
	EXPECT_EQ(r.wire, "");
}

} // namespace
