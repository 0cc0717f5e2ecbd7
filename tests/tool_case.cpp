// SPDX-License-Identifier: MIT
#include "tool_case.h"

#include "spawn.h"

// Runs one table row through run_tool and compares what it left with what the row expects.
// Placeholders in the expected stderr are filled in after the run, because run_tool makes the pty
// and reports its path. The port's settings are then held against fixed raw values or those taken
// before the start.
void expect_raw(const termios &t)
{
	EXPECT_EQ(t.c_lflag, 0U);
	EXPECT_EQ(t.c_oflag, 0U);
	// With VMIN 0 and VTIME 5 a read returns within half a second, even without input.
	EXPECT_EQ(t.c_cc[VMIN], 0);
	EXPECT_EQ(t.c_cc[VTIME], 5);
	EXPECT_EQ(cfgetospeed(&t), B9600);
	EXPECT_EQ(cfgetispeed(&t), B9600);
	EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
	EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0U);
	EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
			       IXON | IXOFF | IXANY),
		  0U);
}

TEST_P(Tool, Run)
{
	const tool_case &c = GetParam();
	if (c.native_only != nullptr && under_emulator())
		GTEST_SKIP() << c.native_only;
	tool_result r = run_tool(c.run);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.wire, c.wire);
	EXPECT_EQ(r.out, c.out);
	std::string err = c.err;
	if (size_t at = err.find("{port}"); at != std::string::npos)
		err.replace(at, 6, r.port);
	if (size_t at = err.find("{holder}"); at != std::string::npos)
		err.replace(at, 8, holder_text());
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.locks_left, std::vector<std::string>{}) << "lock files left behind";
	EXPECT_GE(r.seconds, c.min_s);
	EXPECT_LE(r.seconds, upper_bound_s(c.max_s, c.min_s));
	// A script that hangs up leaves no settings to read, so its row needs line_state::any.
	if (c.line == line_state::raw) {
		ASSERT_TRUE(r.have_line);
		expect_raw(r.line);
	} else if (c.line == line_state::untouched) {
		ASSERT_TRUE(r.have_line);
		EXPECT_EQ(r.line.c_lflag, r.before.c_lflag);
		EXPECT_EQ(r.line.c_iflag, r.before.c_iflag);
		EXPECT_EQ(r.line.c_oflag, r.before.c_oflag);
	}
}
