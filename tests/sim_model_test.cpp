// SPDX-License-Identifier: MIT
// The simulated transceiver's model: what it accepts and what that changes.
#include "sim/model.h"
#include "sim/wire.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Passes the line by pointer and length, so a NUL inside it reaches answer_line, and builds the
// result from the returned length. An empty string therefore means the model gave no answer.
std::string answer(rig &r, const std::string &line)
{
	char buf[ANSWER_MAX];
	return std::string(buf, answer_line(r, line.data(), line.size(), buf));
}

// Compares the five fields that commands set in these tests. The limits lo and hi are not
// compared.
void expect_same_state(const rig &r, const rig &before)
{
	EXPECT_EQ(r.ptt, before.ptt);
	EXPECT_EQ(r.mode, before.mode);
	EXPECT_EQ(r.gain, before.gain);
	EXPECT_EQ(r.power, before.power);
	EXPECT_EQ(r.hz, before.hz);
}

struct accepted_case {
	const char *line;
	// A pointer to member lets one test body check whichever int field the row names; hz is
	// compared separately, through the null case.
	int rig::*field; // nullptr: the frequency
	int64_t value;
};

class Accepted : public testing::TestWithParam<accepted_case> {};

TEST_P(Accepted, Applies)
{
	const accepted_case &c = GetParam();
	rig r;
	// Starting from 1 makes a command that sets 0 show as a change. The PTT01 row finds ptt
	// already at 1, so there only the answer and the untouched fields tell anything.
	r.ptt = r.mode = r.gain = r.power = 1;
	rig before = r;
	EXPECT_EQ(answer(r, std::string(c.line) + "\r\n"), "OK\r\n");
	if (c.field != nullptr) {
		EXPECT_EQ(r.*c.field, c.value);
		// Puts the one expected change back so the whole state can be compared below. For RFM03,
		// mode goes from 1 to 3, is checked, then returns to 1.
		r.*c.field = before.*c.field;
	} else {
		EXPECT_EQ(r.hz, c.value);
		r.hz = before.hz;
	}
	expect_same_state(r, before); // nothing else changed
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Model, Accepted, testing::Values(
	accepted_case{"AL~RW_PTT00", &rig::ptt, 0},
	accepted_case{"AL~RW_PTT01", &rig::ptt, 1},
	accepted_case{"AL~RW_RFM00", &rig::mode, 0},
	accepted_case{"AL~RW_RFM03", &rig::mode, 3},
	accepted_case{"AL~RW_RFM05", &rig::mode, 5},
	accepted_case{"AL~RW_RFG00", &rig::gain, 0},
	accepted_case{"AL~RW_RFG03", &rig::gain, 3},
	accepted_case{"AL~RW_PWR00", &rig::power, 0},
	accepted_case{"AL~RW_PWR02", &rig::power, 2},
	accepted_case{"AL~RW_RXF1", nullptr, 1},
	accepted_case{"AL~RW_RXF7074000", nullptr, 7074000},
	accepted_case{"AL~RW_RXF1296199936", nullptr, 1296199936},
	accepted_case{"AL~RW_RXF2147483647", nullptr, 2147483647}));
// clang-format on

TEST(Model, WhoIdentifiesThenAcknowledges)
{
	rig r;
	EXPECT_EQ(answer(r, "AL~WHO\r\n"), std::string(RIG_IDENT) + "\r\nOK\r\n");
}

// The state line the log ends with, in the operator's words.
TEST(Model, FormatsItsState)
{
	rig r;
	char line[STATE_MAX];
	EXPECT_EQ(
		std::string(line, format_state(r, line)),
		"state: freq 14.200000 MHz (14200000 Hz), mode usb, ptt off, gain 0, power high\n");
	// The commands build up on one rig, so the second state line shows all five together: mode 5
	// reads as fm, gain 1 as -10 and power 2 as qrp.
	for (const char *command : {"AL~RW_RXF2147483647\r\n", "AL~RW_RFM05\r\n", "AL~RW_PTT01\r\n",
				    "AL~RW_RFG01\r\n", "AL~RW_PWR02\r\n"})
		ASSERT_EQ(answer(r, command), "OK\r\n") << command;
	EXPECT_EQ(std::string(line, format_state(r, line)),
		  "state: freq 2147.483647 MHz (2147483647 Hz), mode fm, ptt on, gain -10, power "
		  "qrp\n");
}

TEST(Model, RangeIsSettable)
{
	rig r;
	r.lo = 1800000;
	r.hi = 29700000;
	EXPECT_EQ(answer(r, "AL~RW_RXF1800000\r\n"), "OK\r\n");
	EXPECT_EQ(answer(r, "AL~RW_RXF29700000\r\n"), "OK\r\n");
	EXPECT_EQ(answer(r, "AL~RW_RXF1799999\r\n"), "");
	EXPECT_EQ(answer(r, "AL~RW_RXF29700001\r\n"), "");
	// Both limits are inclusive, and the two refused lines leave the last accepted frequency in
	// place.
	EXPECT_EQ(r.hz, 29700000);
}

// The parameter is a std::string, not a C string, because one row holds a NUL among its 9 bytes.
class Rejected : public testing::TestWithParam<std::string> {};

TEST_P(Rejected, NoAnswerNoChange)
{
	rig r;
	rig before = r;
	EXPECT_EQ(answer(r, GetParam()), "");
	expect_same_state(r, before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Model, Rejected, testing::Values(
	// out of range
	"AL~RW_PTT02\r\n", "AL~RW_RFM06\r\n", "AL~RW_RFG04\r\n", "AL~RW_PWR03\r\n",
	"AL~RW_RXF0\r\n", "AL~RW_RXF-2147483648\r\n", "AL~RW_RXF2147483648\r\n",
	"AL~RW_RXF99999999999\r\n",
	// wrong prefix or case
	"AL~RW_PTT1\r\n", "al~rw_ptt01\r\n", "AL~RW_XYZ01\r\n", "AL~WHOX\r\n", "AL-RW_PTT01\r\n",
	// trailing or missing bytes
	"AL~RW_PTT011\r\n", "AL~RW_PTT01 \r\n", "AL~RW_RXF14200000Hz\r\n", "AL~RW_RXF\r\n",
	"AL~RW_PTT0\r\n", "AL~RW_RXF+7074000\r\n", "AL~WHO \r\n",
	// framing
	"AL~RW_PTT01\n", "AL~RW_PTT01\r", "AL~RW_PTT01", "\r\n", "", std::string("AL~WHO\0\r\n", 9)));
// clang-format on

TEST(Wire, EscapesForTheLog)
{
	const struct {
		std::string bytes, shown;
	} cases[] = {
		{"AL~WHO\r\n", "AL~WHO\\r\\n"},
		{std::string("a\0b", 3), "a\\x00b"},
		{"\x01\x1f\x7f\x80\xff", "\\x01\\x1F\\x7F\\x80\\xFF"},
		{"back\\slash", "back\\\\slash"},
		{"~ space ok", "~ space ok"},
	};
	for (const auto &c : cases) {
		char out[64];
		size_t n = escape_bytes(c.bytes.data(), c.bytes.size(), out, sizeof out);
		EXPECT_EQ(std::string(out, n), c.shown);
		// The returned length leaves out the terminating NUL, which is written as well.
		EXPECT_EQ(out[n], '\0');
	}
	// What does not fit is left out whole, never half an escape.
	char small[6];
	// The letters and the escaped CR take 4 bytes. The escaped LF would make 6, leaving no room
	// for the NUL in a buffer of 6, so it is dropped.
	EXPECT_EQ(escape_bytes("ab\r\n", 4, small, sizeof small), 4U);
	EXPECT_STREQ(small, "ab\\r");
}

} // namespace
