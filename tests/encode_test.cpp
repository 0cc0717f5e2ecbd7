// SPDX-License-Identifier: MIT
// Command words and parameters to command texts.
#include "core/encode.h"
#include "core/ptt.h"
#include "sim/model.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string encode(const char *word, const char *param)
{
	char text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, text) != 0)
		return "<rejected>";
	return text;
}

struct word_table {
	const char *word;
	const char *prefix;
	const char *const *table;
	std::vector<std::string> words; // in index order
};

// Every word of every table, in any case, gives its own index.
TEST(Encode, EveryTableWordInAnyCase)
{
	const word_table tables[] = {
		{"ptt", "AL~RW_PTT0", ptt_words, {"off", "on"}},
		{"mode", "AL~RW_RFM0", mode_words, {"usb", "lsb", "cwu", "cwl", "am", "fm"}},
		{"gain", "AL~RW_RFG0", gain_words, {"0", "-10", "-20", "+10"}},
		{"power", "AL~RW_PWR0", power_words, {"high", "low", "qrp"}},
	};
	for (const word_table &t : tables) {
		size_t n = 0;
		while (t.table[n] != nullptr)
			n++;
		EXPECT_EQ(n, t.words.size()) << t.word;
		for (size_t i = 0; i < t.words.size(); i++) {
			std::string lower = t.words[i], upper = lower, mixed = lower;
			for (char &ch : upper)
				ch = static_cast<char>(toupper(ch));
			mixed[0] = static_cast<char>(toupper(mixed[0]));
			std::string want = t.prefix + std::to_string(i);
			for (const std::string &w : {lower, upper, mixed}) {
				EXPECT_EQ(lookup_word(w.c_str(), t.table), static_cast<int>(i))
					<< w;
				EXPECT_EQ(encode(t.word, w.c_str()), want) << t.word << " " << w;
			}
		}
	}
}

struct text_case {
	const char *word;
	const char *param;
	const char *text; // "<rejected>" when the run ends in the usage text
};

class Texts : public testing::TestWithParam<text_case> {};

TEST_P(Texts, Encode)
{
	const text_case &c = GetParam();
	EXPECT_EQ(encode(c.word, c.param), c.text) << c.word << " '" << c.param << "'";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Words, Texts, testing::Values(
	text_case{"ptt", "on", "AL~RW_PTT01"},
	text_case{"PTT", "OFF", "AL~RW_PTT00"},
	text_case{"Ptt", "on", "AL~RW_PTT01"},
	text_case{"mode", "FM", "AL~RW_RFM05"},
	text_case{"gain", "-20", "AL~RW_RFG02"},
	text_case{"gain", "+10", "AL~RW_RFG03"},
	text_case{"power", "qrp", "AL~RW_PWR02"},
	text_case{"who", "anything at all", "AL~WHO"},
	text_case{"WHO", "", "AL~WHO"},
	text_case{"other", "AL~RW_PTT01", "AL~RW_PTT01"},
	text_case{"OTHER", "", ""},
	text_case{"other", "two words\there", "two words\there"}));
// clang-format on

// Whole words only, and only the words of the tables.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Rejected, Texts, testing::Values(
	text_case{"ptt", "1", "<rejected>"},
	text_case{"ptt", " on", "<rejected>"},
	text_case{"ptt", "on ", "<rejected>"},
	text_case{"ptt", "o", "<rejected>"},
	text_case{"ptt", "", "<rejected>"},
	text_case{"mode", "cw", "<rejected>"},
	text_case{"mode", "usbx", "<rejected>"},
	text_case{"gain", "10", "<rejected>"},
	text_case{"gain", "-0", "<rejected>"},
	text_case{"power", "max", "<rejected>"},
	text_case{"pt", "on", "<rejected>"},
	text_case{"ptton", "on", "<rejected>"},
	text_case{"", "on", "<rejected>"},
	text_case{"frequency", "14.2", "<rejected>"},
	text_case{"freq", "abc", "<rejected>"},
	text_case{"freq", "", "<rejected>"},
	text_case{"freq", "MHz14", "<rejected>"}));
// clang-format on

// Single precision, its grid, text after the number, and the range.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Frequencies, Texts, testing::Values(
	text_case{"freq", "14.2", "AL~RW_RXF14200000"},
	text_case{"freq", "7.074", "AL~RW_RXF7074000"},
	text_case{"freq", "3.5735", "AL~RW_RXF3573500"},
	text_case{"freq", " 14.2", "AL~RW_RXF14200000"},
	text_case{"freq", "21.000001", "AL~RW_RXF21000002"},
	text_case{"freq", "28.000015", "AL~RW_RXF28000016"},
	text_case{"freq", "1.000006", "AL~RW_RXF1000005"},
	text_case{"freq", "-1.000006", "AL~RW_RXF-1000005"},
	text_case{"freq", "145.7875", "AL~RW_RXF145787504"},
	text_case{"freq", "432.174", "AL~RW_RXF432174016"},
	text_case{"freq", "1296.2", "AL~RW_RXF1296199936"},
	text_case{"freq", "14.2MHz", "AL~RW_RXF14200000"},
	text_case{"freq", "14,2", "AL~RW_RXF14000000"},
	text_case{"freq", "1e1", "AL~RW_RXF10000000"},
	text_case{"freq", "+7.074", "AL~RW_RXF7074000"},
	text_case{"freq", "-1", "AL~RW_RXF-1000000"},
	text_case{"freq", "0", "AL~RW_RXF0"},
	text_case{"freq", "-0", "AL~RW_RXF0"},
	text_case{"freq", "0.0000001", "AL~RW_RXF0"},
	text_case{"freq", "2147.4835", "AL~RW_RXF2147483392"},
	text_case{"freq", "-2147.4835", "AL~RW_RXF-2147483392"},
	text_case{"freq", "2147.4837", "AL~RW_RXF-2147483648"},
	text_case{"freq", "3000", "AL~RW_RXF-2147483648"},
	text_case{"freq", "-3000", "AL~RW_RXF-2147483648"},
	text_case{"freq", "1e40", "AL~RW_RXF-2147483648"},
	text_case{"freq", "inf", "AL~RW_RXF-2147483648"},
	text_case{"freq", "-inf", "AL~RW_RXF-2147483648"},
	text_case{"freq", "nan", "AL~RW_RXF-2147483648"}));
// clang-format on

// The simulator keeps a command table of its own, as an independent far
// end would; this holds the two together. Every text the tool can send is
// one the simulator takes, and it sets the value the tool meant.
TEST(Encode, TheSimulatorTakesEveryText)
{
	const struct {
		const char *word;
		const char *const *table;
		int rig::*field;
	} tables[] = {
		{"ptt", ptt_words, &rig::ptt},
		{"mode", mode_words, &rig::mode},
		{"gain", gain_words, &rig::gain},
		{"power", power_words, &rig::power},
	};
	auto answer = [](rig &r, const std::string &text) {
		std::string line = text + "\r\n";
		char buf[ANSWER_MAX];
		return std::string(buf, answer_line(r, line.data(), line.size(), buf));
	};
	for (const auto &t : tables)
		for (int i = 0; t.table[i] != nullptr; i++) {
			rig r;
			r.*t.field = -1;
			EXPECT_EQ(answer(r, encode(t.word, t.table[i])), "OK\r\n")
				<< t.word << " " << t.table[i];
			EXPECT_EQ(r.*t.field, i) << t.word << " " << t.table[i];
		}
	for (const char *mhz : {"0.000001", "1.8", "14.074", "50.313", "1296", "2147.483"}) {
		rig r;
		EXPECT_EQ(answer(r, encode("freq", mhz)), "OK\r\n") << mhz;
		EXPECT_EQ(r.hz, mhz_to_hz(strtof(mhz, nullptr))) << mhz;
	}
	rig r;
	EXPECT_EQ(answer(r, encode("who", "x")), std::string(RIG_IDENT) + "\r\nOK\r\n");
}

TEST(Encode, OtherCutsAt999Bytes)
{
	std::string param(1200, 'x');
	param[998] = 'y';
	param[999] = 'z';
	std::string text = encode("other", param.c_str());
	EXPECT_EQ(text.size(), 999U);
	EXPECT_EQ(text.back(), 'y');
}

} // namespace

// Whoever follows PTT reads it from the table: the texts it knows are the
// ones the encoder sends, whichever way the command was written.
TEST(Ptt, EffectOfTheTablesOwnTexts)
{
	const struct {
		const char *word, *param;
		ptt_effect effect;
	} rows[] = {
		{"ptt", "on", PTT_KEYS},
		{"PTT", "On", PTT_KEYS},
		{"other", "AL~RW_PTT01", PTT_KEYS},
		{"ptt", "off", PTT_RELEASES},
		{"other", "AL~RW_PTT00", PTT_RELEASES},
		{"other", "AL~RW_PTT01 ", PTT_NONE},
		{"other", "AL~RW_PTT0", PTT_NONE},
		{"other", "AL~RW_PTT010", PTT_NONE},
		{"freq", "14.2", PTT_NONE},
		{"mode", "usb", PTT_NONE},
		// A text of several lines does what its lines do on the wire,
		// where each ends at LF and the exchange adds CR LF to the last.
		{"other", "AL~RW_PTT01\r\n", PTT_KEYS},
		{"other", "AL~WHO\r\nAL~RW_PTT01", PTT_KEYS},
		{"other", "AL~RW_PTT01\nAL~WHO", PTT_KEYS},
		{"other", "AL~WHO\rAL~RW_PTT01\rAL~WHO", PTT_KEYS},
		{"other", "AL~RW_PTT00\r\nAL~RW_PTT01", PTT_KEYS},
		{"other", "AL~RW_PTT01\r\nAL~RW_PTT00", PTT_KEYS},
		{"other", "AL~RW_PTT00\r\n", PTT_RELEASES},
		{"other", "AL~WHO\r\nAL~RW_PTT00", PTT_RELEASES},
		// No CR before its LF, or a CR not ended by LF: not a line the
		// transceiver takes, so no release.
		{"other", "AL~RW_PTT00\nAL~WHO", PTT_NONE},
		{"other", "AL~RW_PTT00\rAL~WHO", PTT_NONE},
	};
	for (const auto &row : rows) {
		char text[COMMAND_TEXT_SIZE];
		ASSERT_EQ(encode_command(row.word, row.param, text), 0);
		EXPECT_EQ(ptt_effect_of(text), row.effect) << row.word << " " << row.param;
	}
	char off[COMMAND_TEXT_SIZE];
	encode_command("ptt", "off", off);
	EXPECT_STREQ(ptt_release_text(), off);
}
