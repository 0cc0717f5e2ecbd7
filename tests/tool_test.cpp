// SPDX-License-Identifier: MIT
// The built tool end to end, against a scripted transceiver on a pty: the
// bytes on the wire, stdout, stderr, exit status, timing and the line
// settings left on the port.
#include "tool_case.h"

#include "spawn.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Argument errors end before the port is opened: the wire stays silent and
// the pty keeps its fresh settings.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Arguments, Tool, testing::Values(
	tool_case{.name = "NoArguments", .run = {}, .status = 10, .wire = "", .out = "",
		  .err = usage_text, .line = line_state::untouched},
	tool_case{.name = "OnlyWord", .run = {.args = {"ptt"}}, .status = 10, .wire = "", .out = "",
		  .err = usage_text, .line = line_state::untouched},
	tool_case{.name = "ThreeArguments", .run = {.args = {"ptt", "on", "x"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text, .line = line_state::untouched},
	tool_case{.name = "OptionAfterWord", .run = {.args = {"ptt", "-r", "on"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text, .line = line_state::untouched},
	tool_case{.name = "MissingPortArgument", .run = {.args = {"-p"}}, .status = 10, .wire = "",
		  .out = "",
		  .err = std::string("zeduvar: option requires an argument -- 'p'\n") + usage_text,
		  .line = line_state::untouched},
	tool_case{.name = "UnknownOption", .run = {.args = {"-x", "ptt", "on"}}, .status = 10,
		  .wire = "", .out = "",
		  .err = std::string("zeduvar: invalid option -- 'x'\n") + usage_text,
		  .line = line_state::untouched},
	tool_case{.name = "VersionAlone", .run = {.args = {"-v"}}, .status = 0, .wire = "",
		  .out = "zeduvar version 1.0 - one command to the "
		  "transceiver, one answer to the shell\n", .err = "",
		  .line = line_state::untouched},
	tool_case{.name = "VersionLong", .run = {.args = {"--version", "ptt"}}, .status = 0,
		  .wire = "", .out = "zeduvar version 1.0 - one "
		  "command to the transceiver, one answer to the shell\n",
		  .err = "", .line = line_state::untouched},
	tool_case{.name = "UnknownLongOption", .run = {.args = {"--bogus", "ptt", "on"}},
		  .status = 10, .wire = "", .out = "",
		  .err = std::string("zeduvar: unrecognized option '--bogus'\n") + usage_text,
		  .line = line_state::untouched},
	tool_case{.name = "ShortHelpIsNoOption", .run = {.args = {"-h", "ptt", "on"}}, .status = 10,
		  .wire = "", .out = "",
		  .err = std::string("zeduvar: invalid option -- 'h'\n") + usage_text,
		  .line = line_state::untouched},
	tool_case{.name = "VersionAfterUnknownOption", .run = {.args = {"-x", "-v", "ptt"}},
		  .status = 0, .wire = "",
		  .out = "zeduvar version 1.0 - one command to the transceiver, one answer to the shell\n",
		  .err = "zeduvar: invalid option -- 'x'\n", .line = line_state::untouched},
	tool_case{.name = "OptionsStopAtWord", .run = {.args = {"-r", "gain", "-10"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_RFG01\r\n", .out = "", .err = "OK\n"},
	tool_case{.name = "DoubleDashEndsOptions", .run = {.args = {"--", "gain", "-20"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_RFG02\r\n"}),
	name_of);
// clang-format on

// The port comes from -p, else TARV_PORT even when empty, else the default.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Ports, Tool, testing::Values(
	tool_case{.name = "EmptyEnvironment", .run = {.args = {"ptt", "on"}, .start = {.port_variable = ""}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port  - No such file or directory\n",
		  .line = line_state::untouched},
	tool_case{.name = "MissingPath", .run = {.args = {"-p", "/nonexistent/tty", "ptt", "on"}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port /nonexistent/tty - No such file or directory\n",
		  .line = line_state::untouched},
	tool_case{.name = "OptionOverridesEnvironment", .run = {.args = {"-p", "{port}", "ptt", "on"},
		  .start = {.port_variable = "/nonexistent/tty"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "LastOptionWins", .run = {.args = {"-p", "/nonexistent/tty", "-p", "{port}", "ptt", "off"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "UnknownWordWithMissingPort", .run = {.args = {"bogus", "x"},
		  .start = {.port_variable = "/nonexistent/tty"}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port /nonexistent/tty - No such file or directory\n",
		  .line = line_state::untouched},
	// The port is opened and configured before the word is looked at.
	tool_case{.name = "UnknownWordWithPort", .run = {.args = {"bogus", "x"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text},
	tool_case{.name = "RejectedParameter", .run = {.args = {"ptt", "1"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text},
	tool_case{.name = "RejectedFrequency", .run = {.args = {"freq", "abc"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text},
	// Ends at once, where a wait for the silence would take 5 s.
	tool_case{.name = "NotATerminal", .run = {.args = {"--silence", "5", "-p", "/dev/null", "other", "x"}},
		  .status = 1, .wire = "", .out = "",
		  .err = "%Error 25 from tcgetattr\nerror 25 from tggetattr"
		  "Can't flush input queue - Inappropriate ioctl for device\nERROR\n",
		  .line = line_state::untouched, .min_s = 0, .max_s = 3}),
	name_of);
// clang-format on

// Every report flag combination, acknowledged and not.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Reports, Tool, testing::Values(
	tool_case{.name = "DefaultAcked", .run = {.args = {"ptt", "on"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "DefaultFailed", .run = {.args = {"mode", "usb"}}, .status = 1,
		  .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR},
	tool_case{.name = "ReportAcked", .run = {.args = {"-r", "ptt", "on"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "", .err = "OK\n"},
	tool_case{.name = "ReportFailed", .run = {.args = {"-r", "mode", "usb"}}, .status = 1,
		  .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR},
	tool_case{.name = "QuietAcked", .run = {.args = {"-q", "ptt", "on"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "QuietFailed", .run = {.args = {"-q", "mode", "usb"}}, .status = 1,
		  .wire = "AL~RW_RFM00\r\n"},
	tool_case{.name = "QuietThenReportAcked", .run = {.args = {"-q", "-r", "ptt", "on"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "", .err = "OK\n"},
	tool_case{.name = "QuietThenReportFailed", .run = {.args = {"-q", "-r", "mode", "usb"}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n"},
	tool_case{.name = "TraceAcked", .run = {.args = {"-t", "ptt", "on"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK},
	tool_case{.name = "TraceFailed", .run = {.args = {"-t", "mode", "usb"},
		  .play = {.script = reply("NO\r\n")}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "NO\r\n"},
	tool_case{.name = "TraceThenReportAcked", .run = {.args = {"-t", "-r", "ptt", "on"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK, .err = "OK\n"},
	tool_case{.name = "ReportThenTraceAcked", .run = {.args = {"-r", "-t", "ptt", "on"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK},
	tool_case{.name = "ReportThenTraceFailed", .run = {.args = {"-r", "-t", "mode", "usb"}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n"}),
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
	tool_case{.name = "OtherCutAt999", .run = {.args = {"other", long_text(1200)},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = long_text(999) + "\r\n"},
	tool_case{.name = "OtherEmpty", .run = {.args = {"other", ""}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "\r\n"},
	tool_case{.name = "OtherKeepsSpaces", .run = {.args = {"other", "AL~X Y"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~X Y\r\n"},
	tool_case{.name = "WhoAnswerTraced", .run = {.args = {"-t", "WHO", "?"},
		  .play = {.script = reply("AL~WHO\r\nRIG 1\r\nOK\r\nlater")}},
		  .status = 0, .wire = "AL~WHO\r\n", .out = "AL~WHO\r\nRIG 1\r\nOK\r\n"},
	tool_case{.name = "FrequencyOnGrid", .run = {.args = {"Freq", "145.7875"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_RXF145787504\r\n"},
	tool_case{.name = "ModeWord", .run = {.args = {"mode", "CWL"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_RFM03\r\n"},
	tool_case{.name = "PowerWord", .run = {.args = {"power", "qrp"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PWR02\r\n"}),
	name_of);
// clang-format on

// When the acknowledgement counts, and how long the tool waits for it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Acknowledgement, Tool, testing::Values(
	// Done at the last byte of the acknowledgement, with nothing added.
	// Ends on the acknowledgement, where a wait for the silence after it
	// would take 5 s.
	tool_case{.name = "Plain", .run = {.args = {"--silence", "5", "ptt", "on"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "", .err = "", .line = line_state::raw,
		  .min_s = 0, .max_s = 3},
	tool_case{.name = "AfterEcho", .run = {.args = {"-t", "ptt", "on"},
		  .play = {.script = reply("AL~RW_PTT01\r\nOK\r\n")}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "AL~RW_PTT01\r\nOK\r\n"},
	tool_case{.name = "MissingCarriageReturn", .run = {.args = {"-t", "mode", "usb"},
		  .play = {.script = reply("OK\n")}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "OK\n", .err = "",
		  .line = line_state::raw, .min_s = 0.5, .max_s = 1.0},
	tool_case{.name = "LowerCase", .run = {.args = {"mode", "usb"}, .play = {.script = reply("ok\r\n")}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR,
		  .line = line_state::raw, .min_s = 0.5, .max_s = 1.0},
	tool_case{.name = "Silence", .run = {.args = {"mode", "usb"}}, .status = 1,
		  .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR, .line = line_state::raw,
		  .min_s = 0.5, .max_s = 1.0},
	// Silence counts from the last byte: each gap is under 0.5 s.
	tool_case{.name = "SlowBytes", .run = {.args = {"-t", "ptt", "on"},
		   .play = {.script = {{350, "O"}, {350, "K"}, {350, "\r"}, {350, "\n"}}}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK, .err = "",
		  .line = line_state::raw, .min_s = 1.4, .max_s = 2.2},
	tool_case{.name = "SilenceAfterByte", .run = {.args = {"-t", "mode", "usb"},
		  .play = {.script = {{300, "O"}}}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "O", .err = "",
		  .line = line_state::raw, .min_s = 0.8, .max_s = 1.4},
	tool_case{.name = "StaleInputDiscarded", .run = {.args = {"mode", "usb"},
		  .port = {.preset = [](termios &s) { cfmakeraw(&s); }, .stale = OK}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR,
		  .line = line_state::raw, .min_s = 0.5, .max_s = 1.0},
	tool_case{.name = "OnlyUpToAcknowledgement", .run = {.args = {"-t", "ptt", "on"},
		  .play = {.script = reply("xOK\r\nOK\r\n")}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "xOK\r\n"}),
	name_of);
// clang-format on

// Faults of a plain reading of the protocol, mended.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Mends, Tool, testing::Values(
	// A fresh pty maps CR to NL on input, as a new USB adapter does.
	tool_case{.name = "FreshLineTranslatesNothing", .run = {.args = {"-t", "ptt", "on"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK},
	tool_case{.name = "EveryTranslationCleared", .run = {.args = {"-t", "ptt", "on"},
		   .port = {.preset = [](termios &s) { s.c_iflag |= INLCR | IGNCR | ICRNL | ISTRIP | IUCLC; }},
		   .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n",
		  .out = OK},
	tool_case{.name = "AckAfterStrayO", .run = {.args = {"ptt", "on"},
		  .play = {.script = reply("OOK\r\n")}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "AckAfterBrokenAck", .run = {.args = {"-t", "ptt", "on"},
		  .play = {.script = reply("OK\rOK\r\n")}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = "OK\rOK\r\n"},
	tool_case{.name = "HangupEndsAtOnce", .run = {.args = {"--silence", "5", "mode", "usb"},
		  .play = {.script = {{50, "", true}}}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR,
		  .line = line_state::any, .min_s = 0, .max_s = 3}),
	name_of);
// clang-format on

// A single "ptt on" keys the transmitter once it is on the wire, answered or
// not: a run that does not end acknowledged, or that a signal stops, sends
// "ptt off" before it ends, and says so whatever the report flags.
const std::string RELEASED = "zeduvar: the command did not finish: ptt off sent, acknowledged\n";
const std::string PTT_ON_OFF = "AL~RW_PTT01\r\nAL~RW_PTT00\r\n";
// clang-format off
INSTANTIATE_TEST_SUITE_P(Released, Tool, testing::Values(
	tool_case{.name = "Silence", .run = {.args = {"ptt", "on"}, .play = {.answers = {"", OK}}},
		  .status = 1, .wire = PTT_ON_OFF, .out = "", .err = RELEASED + ERROR,
		  .min_s = 0.5, .max_s = 1.5},
	tool_case{.name = "ReleaseUnanswered", .run = {.args = {"ptt", "on"}}, .status = 1,
		  .wire = PTT_ON_OFF, .out = "",
		  .err = "zeduvar: the command did not finish: ptt off sent, not acknowledged\n" + ERROR,
		  .min_s = 1.0, .max_s = 2.0},
	tool_case{.name = "QuietStillSaysReleased", .run = {.args = {"-q", "ptt", "on"},
		  .play = {.answers = {"", OK}}},
		  .status = 1, .wire = PTT_ON_OFF, .out = "", .err = RELEASED, .min_s = 0.5, .max_s = 1.5},
	tool_case{.name = "TracedRelease", .run = {.args = {"-t", "ptt", "on"},
		  .play = {.answers = {"NO\r\n", OK}}},
		  .status = 1, .wire = PTT_ON_OFF, .out = "NO\r\n" + OK, .err = RELEASED,
		  .min_s = 0.5, .max_s = 1.5},
	// The answer comes after the tool gave up waiting: the transmitter is on.
	tool_case{.name = "LateAcknowledgement", .run = {.args = {"ptt", "on"},
		  .play = {.script = {{700, OK}, {100, OK}}}},
		  .status = 1, .wire = PTT_ON_OFF, .out = "", .err = RELEASED + ERROR,
		  .min_s = 0.7, .max_s = 1.5},
	tool_case{.name = "HangupLeavesNothingToRelease", .run = {.args = {"ptt", "on"},
		  .play = {.script = {{50, "", true}}}},
		  .status = 1, .wire = "AL~RW_PTT01\r\n", .out = "",
		  .err = "Can't flush input queue - Input/output error\n"
		  "zeduvar: the command did not finish: ptt off not sent: the line did not take it\n" + ERROR,
		  .line = line_state::any, .min_s = 0, .max_s = 0.6},
	// A signal during the wait ends it at once; the release is still sent
	// and its answer still waited for. The first OK may be the late answer
	// to "ptt on", so after the silence the release is sent once more.
	tool_case{.name = "SignalDuringWait", .run = {.args = {"ptt", "on"},
		  .play = {.answers = {"", OK, OK}, .stop_signal = SIGTERM, .stop_after_ms = 100}},
		  .status = 1, .wire = PTT_ON_OFF + "AL~RW_PTT00\r\n", .out = "",
		  .err = "zeduvar: stopped by signal TERM\n" + RELEASED + ERROR, .min_s = 0.6, .max_s = 0.95},
	tool_case{.name = "SignalWithoutPtt", .run = {.args = {"--silence", "5", "freq", "14.2"},
		  .play = {.stop_signal = SIGINT,
		  .stop_after_ms = 100}}, .status = 1, .wire = "AL~RW_RXF14200000\r\n", .out = "",
		  .err = "zeduvar: stopped by signal INT\n" + ERROR, .min_s = 0.1, .max_s = 3}),
	name_of);
// clang-format on

// Past the time the row allows, so that a run without the cap fails it.
std::vector<step> endless_stream()
{
	std::vector<step> s;
	for (int i = 0; i < static_cast<int>(upper_bound_s(13, 10) * 10); i++)
		s.push_back({100, "x"});
	return s;
}

// A line that never stops talking, or never takes the command, ends the run
// 10 s after it began.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Deadline, Tool, testing::Values(
	tool_case{.name = "EndlessReply", .run = {.args = {"mode", "usb"},
		  .play = {.script = endless_stream()}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "", .err = ERROR,
		  .line = line_state::raw, .min_s = 10, .max_s = 11.5},
	tool_case{.name = "OutputStopped", .run = {.args = {"ptt", "on"}, .port = {.output_stopped = true}},
		  .status = 1, .wire = "", .out = "", .err = ERROR, .line = line_state::raw,
		  .min_s = 10, .max_s = 11.5}),
	name_of);
// clang-format on

// A trace into a pipe that nobody reads waits for the port to be let go:
// another run can have the port while this one's output is stuck.
TEST(ToolTrace, NeverHoldsPort)
{
	std::string chunk(2000, 'x');
	tool_run run{.args = {"-t", "ptt", "on"},
		     .play = {.script = {{0, chunk}, {50, chunk}, {50, chunk}, {50, OK}}},
		     .probe = {.stdout_stalled = true}};
	tool_result r = run_tool(run);
	EXPECT_TRUE(r.released_stalled);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, chunk + chunk + chunk + OK);
}

// Settings outside the ones the exchange needs keep the device's values.
TEST(ToolLine, KeepsOtherSettings)
{
	for (bool on : {false, true}) {
		tool_run run{.args = {"ptt", "on"}, .play = {.script = reply(OK)}};
		run.port.preset = on ? [](termios &t) { t.c_iflag |= IUTF8 | IMAXBEL; t.c_cflag |= HUPCL; }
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
	tool_run run{.args = {"ptt", "on"},
		     .play = {.script = {{100, OK}}},
		     .probe = {.port_flags = true}};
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
		EXPECT_EQ(r.out.rfind("Usage: zeduvar [-p port] [-l lines] [-r | -q | -t] [-d] "
				      "[-v] [--silence seconds]\n"
				      "               [--cap seconds] command parameter\n",
				      0),
			  0u)
			<< r.out;
		for (const char *option : {"-p port", "-l lines", "-f file", "-r ", "-q ", "-t ",
					   "-d ", "-v, --version", "--help"})
			EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos)
				<< option;
		for (const char *word : {"ptt", "freq", "mode", "power", "gain", "who", "other"})
			EXPECT_NE(r.out.find(std::string(word) + " "), std::string::npos) << word;
	}
}

TEST(ToolLine, DefaultPort)
{
	struct stat st;
	if (stat("/dev/ttyUSB0", &st) == 0)
		GTEST_SKIP() << "a real /dev/ttyUSB0 is present";
	tool_result r = run_tool({.args = {"ptt", "on"}, .start = {.port_variable = nullptr}});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port /dev/ttyUSB0 - No such file or directory\n");
	EXPECT_EQ(r.wire, "");
}

} // namespace

namespace {

// The wire log's lines without their time stamps, and whether the stamps
// never go back.
struct wire_log {
	std::vector<std::string> lines;
	bool in_order = true;
};

wire_log read_wire_log(const std::string &err, const std::string &port)
{
	wire_log log;
	double last = 0;
	size_t at = 0;
	for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = err.substr(at, nl - at);
		// The tool's own messages come between the log's lines, unstamped.
		if (line.empty() || (line[0] != ' ' && (line[0] < '0' || line[0] > '9'))) {
			log.lines.push_back(line);
			continue;
		}
		double t = atof(line.c_str());
		log.in_order = log.in_order && t >= last;
		last = t;
		std::string rest = line.substr(line.find(' ', line.find_first_not_of(' ')) + 1);
		size_t p = rest.find(port);
		if (p != std::string::npos)
			rest.replace(p, port.size(), "{port}");
		// A burst is what came without a pause, as the tool saw it: on a
		// loaded machine the tool itself may pause between two reads.
		if (!log.lines.empty() && rest.rfind("<- ", 0) == 0 &&
		    log.lines.back().rfind("<- ", 0) == 0) {
			log.lines.back() += rest.substr(3);
			continue;
		}
		log.lines.push_back(rest);
	}
	return log;
}

} // namespace

// -d shows both directions and the set-up steps on stderr, in the
// simulator's format, and changes nothing else: not the wire, the trace,
// the reports or the status.
TEST(WireLog, BothWaysAndTheSteps)
{
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> answers;
		int status;
		std::string out, report;
		std::vector<std::string> log;
	} rows[] = {
		{{"-t", "-r", "who", "x"},
		 {"ZEDUVAR-SIM 1.0\r\nOK\r\n"},
		 0,
		 "ZEDUVAR-SIM 1.0\r\nOK\r\n",
		 "OK\n",
		 {"# opening {port}", "# open, flock and lock files held",
		  "# line set: 9600 8N1, raw, VMIN 0, VTIME 5", "-> AL~WHO\\r\\n",
		  "<- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n", "# letting go of the port", "OK"}},
		// The release and its reasons are logged where they happen.
		{{"ptt", "on"},
		 {"", OK},
		 1,
		 "",
		 "zeduvar: the command did not finish: ptt off sent, acknowledged\nERROR\n",
		 {"# opening {port}", "# open, flock and lock files held",
		  "# line set: 9600 8N1, raw, VMIN 0, VTIME 5", "# guardian on",
		  "-> AL~RW_PTT01\\r\\n", "# releasing the transmitter", "-> AL~RW_PTT00\\r\\n",
		  "<- OK\\r\\n", "zeduvar: the command did not finish: ptt off sent, acknowledged",
		  "# letting go of the port", "ERROR"}},
	};
	for (const auto &row : rows) {
		std::vector<std::string> args = {"-d"};
		args.insert(args.end(), row.args.begin(), row.args.end());
		tool_result logged = run_tool({.args = args, .play = {.answers = row.answers}});
		tool_result plain = run_tool({.args = row.args, .play = {.answers = row.answers}});
		EXPECT_EQ(logged.status, row.status);
		EXPECT_EQ(logged.wire, plain.wire);
		EXPECT_EQ(logged.out, row.out);
		EXPECT_EQ(plain.out, row.out);
		EXPECT_EQ(plain.err, row.report);
		wire_log log = read_wire_log(logged.err, logged.port);
		EXPECT_TRUE(log.in_order) << logged.err;
		EXPECT_EQ(log.lines, row.log) << logged.err;
	}
}
