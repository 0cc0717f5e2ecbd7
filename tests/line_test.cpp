// SPDX-License-Identifier: MIT
// The termios record that line set-up writes, and what a pty reads back.
#include "serial/device.h"
#include "serial/line.h"

#include "pty_pair.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Flags set_line must clear whatever the device had.
const tcflag_t cleared_iflag =
	IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY;
const tcflag_t cleared_cflag = PARENB | PARODD | CSTOPB | CRTSCTS;

struct line_case {
	const char *name;
	unsigned char fill; // every byte of the record before the edit
	tcflag_t parity_bits;
};

void PrintTo(const line_case &c, std::ostream *os)
{
	*os << c.name;
}

class SetLine : public testing::TestWithParam<line_case> {};

TEST_P(SetLine, EditsOnlyItsFlags)
{
	const line_case &c = GetParam();
	struct termios before;
	memset(&before, c.fill, sizeof before);
	struct termios t = before;
	set_line(&t, B9600, c.parity_bits);
	// The speed calls may keep speed bits in any flag word.
	struct termios speeded = before;
	cfsetospeed(&speeded, B9600);
	cfsetispeed(&speeded, B9600);

	EXPECT_EQ(cfgetospeed(&t), B9600);
	EXPECT_EQ(cfgetispeed(&t), B9600);
	EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
	EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
	EXPECT_EQ(t.c_cflag & cleared_cflag, c.parity_bits & (PARENB | PARODD));
	tcflag_t kept_c = ~(CBAUD | CBAUDEX | CSIZE | CREAD | CLOCAL | cleared_cflag);
	EXPECT_EQ(t.c_cflag & kept_c, speeded.c_cflag & kept_c);
	EXPECT_EQ(t.c_iflag & cleared_iflag, 0U);
	EXPECT_EQ(t.c_iflag & ~cleared_iflag, speeded.c_iflag & ~cleared_iflag);
	EXPECT_EQ(t.c_lflag, 0U);
	EXPECT_EQ(t.c_oflag, 0U);
	EXPECT_EQ(t.c_cc[VMIN], 0);
	EXPECT_EQ(t.c_cc[VTIME], 1);
	for (int i = 0; i < NCCS; i++) {
		if (i != VMIN && i != VTIME) {
			EXPECT_EQ(t.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
		}
	}
}

// parity_bits is or-ed in after parity is cleared, and the stop and flow
// control bits go last, so a caller cannot turn those on.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, SetLine, testing::Values(
	line_case{"AllClear", 0x00, 0},
	line_case{"AllSet", 0xff, 0},
	line_case{"EvenParity", 0x00, PARENB},
	line_case{"OddParityOnFullRecord", 0xff, PARENB | PARODD},
	line_case{"StopAndFlowStayOff", 0x00, CSTOPB | CRTSCTS},
	line_case{"SevenBitsBecomeEight", 0x00, CS7}),
	[](const testing::TestParamInfo<line_case> &i) { return i.param.name; });
// clang-format on

TEST(ConfigureLine, ReadsBackFromPty)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	ASSERT_EQ(configure_line(p.slave, B9600, 0), 0);
	struct termios t;
	ASSERT_EQ(tcgetattr(p.slave, &t), 0);
	EXPECT_EQ(cfgetospeed(&t), B9600);
	EXPECT_EQ(t.c_cc[VMIN], 0);
	EXPECT_EQ(t.c_cc[VTIME], 1);

	set_read_timeout(p.slave, 0);
	ASSERT_EQ(tcgetattr(p.slave, &t), 0);
	EXPECT_EQ(t.c_cc[VMIN], 0);
	EXPECT_EQ(t.c_cc[VTIME], 5);

	set_read_timeout(p.slave, 1);
	ASSERT_EQ(tcgetattr(p.slave, &t), 0);
	EXPECT_EQ(t.c_cc[VMIN], 1);
	EXPECT_EQ(t.c_cc[VTIME], 5);
	EXPECT_EQ(t.c_lflag, 0U);
	close_pty_pair(p);
}

// What the set-up hands up, in the words the programs write for it.
std::string handed_up;

void keep_words(const port_fault &f)
{
	char words[1024];
	fault_words(f, words, sizeof words);
	handed_up += words;
}

// The set-up prints nothing itself; the words are the ones scripts match.
TEST(ConfigureLine, FailsOnNonTerminal)
{
	int fd = open("/dev/null", O_RDWR);
	ASSERT_GE(fd, 0);
	handed_up.clear();
	testing::internal::CaptureStderr();
	EXPECT_EQ(configure_line(fd, B9600, 0, keep_words), -1);
	EXPECT_EQ(set_read_timeout(fd, 0, keep_words), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(handed_up, "%Error 25 from tcgetattr\nerror 25 from tggetattr");
	close(fd);
}

TEST(OpenDevice, ClearsNonBlocking)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	port_fault why;
	int fd = open_device(p.path.c_str(), {}, &why);
	ASSERT_GE(fd, 0);
	int flags = fcntl(fd, F_GETFL);
	EXPECT_EQ(flags & O_NONBLOCK, 0);
	EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
	// Its lock files go with it: closed alone, it would leave them.
	close_device(fd);
	close_pty_pair(p);
}

} // namespace
