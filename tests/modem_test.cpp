// SPDX-License-Identifier: MIT
// The modem lines a station asks for: the LINES parser, and -l and
// TARV_LINES end to end on a pty, which has no modem lines to set.
#include "serial/modem.h"
#include "tool_case.h"

#include <sys/ioctl.h>

namespace {

struct lines_row {
	const char *text;
	int status; // parse_modem_plan' result
	int raise, drop, hupcl;
	const char *bad = ""; // the unknown item, for -1
};

const int DTR = TIOCM_DTR, RTS = TIOCM_RTS;

// clang-format off
const lines_row lines_rows[] = {
	{.text = "", .status = 0, .raise = 0, .drop = 0, .hupcl = -1},
	{.text = "-dtr,-rts", .status = 0, .raise = 0, .drop = DTR | RTS, .hupcl = -1},
	{.text = "dtr,rts,hupcl", .status = 0, .raise = DTR | RTS, .drop = 0, .hupcl = 1},
	{.text = "-hupcl", .status = 0, .raise = 0, .drop = 0, .hupcl = 0},
	{.text = "DTR,-Rts,-HUPCL", .status = 0, .raise = DTR, .drop = RTS, .hupcl = 0},
	// A later item about the same line wins.
	{.text = "dtr,-dtr,hupcl,-hupcl", .status = 0, .raise = 0, .drop = DTR, .hupcl = 0},
	{.text = "-rts,rts", .status = 0, .raise = RTS, .drop = 0, .hupcl = -1},
	{.text = "dtr,cts", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = "cts"},
	{.text = "dtr,", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = ""},
	{.text = ",dtr", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = ",dtr"},
	{.text = "dtr, rts", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = " rts"},
	{.text = "dtrx", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = "dtrx"},
	{.text = "--dtr", .status = -1, .raise = 0, .drop = 0, .hupcl = -1, .bad = "--dtr"},
};
// clang-format on

TEST(ParseLines, Rows)
{
	for (const lines_row &row : lines_rows) {
		SCOPED_TRACE(row.text);
		modem_plan plan;
		const char *bad = nullptr;
		EXPECT_EQ(parse_modem_plan(row.text, &plan, &bad), row.status);
		EXPECT_EQ(plan.raise, row.raise);
		EXPECT_EQ(plan.drop, row.drop);
		EXPECT_EQ(plan.hupcl, row.hupcl);
		if (row.status != 0) {
			ASSERT_NE(bad, nullptr);
			EXPECT_EQ(std::string(bad), row.bad);
		}
	}
}

const std::string ITEMS = "(dtr, -dtr, rts, -rts, hupcl, -hupcl)\n";

// A pty has no DTR or RTS, as everyone knows: the run goes on and says
// nothing of them. Its hang-up setting it can keep.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, Tool, testing::Values(
	tool_case{.name = "DropBoth", .run = {.args = {"-l", "-dtr,-rts", "ptt", "off"},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "HangupOnly", .run = {.args = {"-l", "-hupcl", "ptt", "off"},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "FromEnvironment", .run = {.args = {"ptt", "off"},
		  .start = {.more_env = {"TARV_LINES=rts"}}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "OptionReplacesEnvironment", .run = {.args = {"-l", "", "ptt", "off"},
		  .start = {.more_env = {"TARV_LINES=rts"}}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "EmptyEnvironment", .run = {.args = {"ptt", "off"},
		  .start = {.more_env = {"TARV_LINES="}}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT00\r\n"},
	tool_case{.name = "InSequence", .run = {.args = {"-l", "-dtr", "-f", "-"},
		  .start = {.input = "ptt on\nptt off\n"}, .play = {.answers = {OK, OK}}}, .status = 0,
		  .wire = "AL~RW_PTT01\r\nAL~RW_PTT00\r\n"},
	// Unknown items end the run before the port is opened.
	tool_case{.name = "UnknownItem", .run = {.args = {"-l", "-dtr,cts", "ptt", "on"}},
		  .status = 10, .wire = "", .err = "zeduvar: -l: unknown item \"cts\" " + ITEMS,
		  .line = line_state::untouched},
	tool_case{.name = "UnknownInEnvironment", .run = {.args = {"ptt", "on"},
		  .start = {.more_env = {"TARV_LINES=dtr,,rts"}}}, .status = 10, .wire = "",
		  .err = "zeduvar: TARV_LINES: unknown item \"\" " + ITEMS,
		  .line = line_state::untouched},
	// -l stands in for the station's default, broken or not.
	tool_case{.name = "EnvironmentNotLookedAtBesideOption", .run = {.args = {"-l", "dtr", "ptt",
		  "on"}, .start = {.more_env = {"TARV_LINES=DTR=1"}}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT01\r\n"},
	// A device that is no terminal at all is not known to lack them: it
	// is told.
	tool_case{.name = "NotATerminal", .run = {.args = {"--silence", "5", "-l", "dtr", "-p", "/dev/null",
		  "other", "x"}},
		  .status = 1, .wire = "", .err = "Can't set modem lines on /dev/null - Inappropriate ioctl "
		  "for device\n%Error 25 from tcgetattr\nerror 25 from tggetattr"
		  "Can't flush input queue - Inappropriate ioctl for device\nERROR\n",
		  .line = line_state::untouched, .max_s = 3},
	tool_case{.name = "UnknownBeforeMissingPort", .run = {.args = {"-l", "x", "ptt", "on"},
		  .start = {.port_variable = "/nonexistent/tty"}}, .status = 10, .wire = "",
		  .err = "zeduvar: -l: unknown item \"x\" " + ITEMS, .line = line_state::untouched},
	tool_case{.name = "MissingArgument", .run = {.args = {"-l"}}, .status = 10, .wire = "",
		  .err = std::string("zeduvar: option requires an argument -- 'l'\n") + usage_text,
		  .line = line_state::untouched}),
	name_of);
// clang-format on

// The hang-up setting stays on the device like the line's other settings.
TEST(LinesHangup, StaysOnThePort)
{
	tool_result r = run_tool({.args = {"-l", "-hupcl", "ptt", "off"},
				  .port = {.preset = [](termios &t) { t.c_cflag |= HUPCL; }},
				  .play = {.script = reply(OK)}});
	ASSERT_TRUE(r.have_line);
	EXPECT_NE(r.before.c_cflag & HUPCL, 0U);
	EXPECT_EQ(r.line.c_cflag & HUPCL, 0U);
	r = run_tool({.args = {"-l", "hupcl", "ptt", "off"},
		      .port = {.preset = [](termios &t) { t.c_cflag &= ~HUPCL; }},
		      .play = {.script = reply(OK)}});
	ASSERT_TRUE(r.have_line);
	EXPECT_NE(r.line.c_cflag & HUPCL, 0U);
	r = run_tool({.args = {"ptt", "off"},
		      .port = {.preset = [](termios &t) { t.c_cflag &= ~HUPCL; }},
		      .play = {.script = reply(OK)}});
	EXPECT_EQ(r.line.c_cflag & HUPCL, 0U) << "without -l the setting is left alone";
}

} // namespace
