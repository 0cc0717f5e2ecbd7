// SPDX-License-Identifier: MIT
// Telnet with the COM-PORT option, as tables: what a client sends, what it
// takes out of a server's bytes and answers, what a server answers a
// client, at every split of the bytes across reads, and hostile floods
// that must neither loop nor grow.
#include "core/telnet.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using bytes = std::string;

// A byte string from the bytes given, for the tables.
template <typename... B> bytes b(B... values)
{
	return bytes{static_cast<char>(values)...};
}

const unsigned char IAC = TELNET_IAC, WILL = TELNET_WILL, WONT = TELNET_WONT, DO = TELNET_DO,
		    DONT = TELNET_DONT, SB = TELNET_SB, SE = TELNET_SE, COM = TELNET_COM_PORT,
		    BIN = TELNET_BINARY, SGA = TELNET_SGA, ECHO_ = TELNET_ECHO;

const bytes SERVER_AGREES =
	b(IAC, DO, COM, IAC, DO, BIN, IAC, WILL, BIN, IAC, DO, SGA, IAC, WILL, SGA);

std::string hex(const bytes &s)
{
	std::string out;
	char piece[4];
	for (unsigned char c : s) {
		snprintf(piece, sizeof piece, "%02x ", c);
		out += piece;
	}
	return out;
}

// What a reader made of the other end's bytes.
struct outcome {
	bytes data, answer;
	telnet_com com;
	bool operator==(const outcome &o) const
	{
		return data == o.data && answer == o.answer && com == o.com;
	}
};

// Feeds in to t through telnet_read, split at each of the offsets given,
// with answer room of cap bytes at a time.
outcome feed(telnet_state &t, const bytes &in, std::vector<size_t> splits = {},
	     size_t cap = TELNET_ANSWER_MAX)
{
	outcome o;
	splits.push_back(in.size());
	size_t at = 0;
	for (size_t end : splits) {
		while (at < end) {
			std::string data(end - at, '\0'), answer(cap, '\0');
			size_t data_len, answer_len;
			size_t took = telnet_read(
				&t, reinterpret_cast<const unsigned char *>(in.data()) + at,
				end - at, reinterpret_cast<unsigned char *>(data.data()), &data_len,
				reinterpret_cast<unsigned char *>(answer.data()), cap, &answer_len);
			EXPECT_GT(took, 0u);
			if (took == 0)
				return o;
			at += took;
			o.data += data.substr(0, data_len);
			o.answer += answer.substr(0, answer_len);
		}
	}
	o.com = telnet_com_state(t);
	return o;
}

telnet_state client()
{
	telnet_state t;
	unsigned char open[TELNET_OPEN_LEN];
	telnet_start(&t, TELNET_CLIENT, "zeduvar", open);
	return t;
}

telnet_state server()
{
	telnet_state t;
	EXPECT_EQ(telnet_start(&t, TELNET_SERVER, "zeduvar-sim", nullptr), 0u);
	return t;
}

TEST(Telnet, ClientOpensAndSetsTheLine)
{
	telnet_state t;
	unsigned char open[TELNET_OPEN_LEN];
	ASSERT_EQ(telnet_start(&t, TELNET_CLIENT, nullptr, open), TELNET_OPEN_LEN);
	EXPECT_EQ(
		hex(bytes(reinterpret_cast<char *>(open), TELNET_OPEN_LEN)),
		hex(b(IAC, WILL, COM, IAC, WILL, BIN, IAC, DO, BIN, IAC, WILL, SGA, IAC, DO, SGA)));
	EXPECT_EQ(telnet_com_state(t), TELNET_COM_ASKED);

	unsigned char setup[TELNET_SETUP_LEN];
	ASSERT_EQ(telnet_line_setup(setup), TELNET_SETUP_LEN);
	EXPECT_EQ(hex(bytes(reinterpret_cast<char *>(setup), TELNET_SETUP_LEN)),
		  hex(b(IAC, SB, COM, 1, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, COM, 2, 8, IAC, SE,
			IAC, SB, COM, 3, 1, IAC, SE, IAC, SB, COM, 4, 1, IAC, SE, IAC, SB, COM, 5,
			1, IAC, SE)));
}

// Each command as it goes on the connection, IAC in its value doubled.
TEST(Telnet, CommandsDoubleIac)
{
	struct row {
		uint8_t command;
		uint32_t value;
		bytes wire;
	} rows[] = {
		{TELNET_SET_CONTROL, TELNET_DTR_OFF, b(IAC, SB, COM, 5, 9, IAC, SE)},
		{TELNET_SET_CONTROL, TELNET_RTS_ON, b(IAC, SB, COM, 5, 11, IAC, SE)},
		{TELNET_PURGE_DATA, TELNET_PURGE_RECEIVE, b(IAC, SB, COM, 12, 1, IAC, SE)},
		{TELNET_SET_BAUDRATE, 0x0000ffff,
		 b(IAC, SB, COM, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE)},
		{TELNET_SET_BAUDRATE + TELNET_SERVER_CODE, 0xffffffff,
		 b(IAC, SB, COM, 101, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, SE)},
		{TELNET_SET_LINESTATE_MASK, 0xff, b(IAC, SB, COM, 10, IAC, IAC, IAC, SE)},
		{TELNET_SIGNATURE, 0, b(IAC, SB, COM, 0, IAC, SE)},
		{TELNET_FLOWCONTROL_SUSPEND + TELNET_SERVER_CODE, 0, b(IAC, SB, COM, 108, IAC, SE)},
	};
	for (const row &r : rows) {
		unsigned char out[TELNET_COMMAND_MAX];
		size_t n = telnet_com_command(r.command, r.value, out);
		EXPECT_LE(n, TELNET_COMMAND_MAX);
		EXPECT_EQ(hex(bytes(reinterpret_cast<char *>(out), n)), hex(r.wire))
			<< int(r.command) << " " << r.value;
	}
}

// What a client makes of a server's bytes, whole and split at every byte.
struct client_row {
	const char *name;
	bytes in;
	bytes data, answer;
	telnet_com com;
};

// clang-format off
const client_row client_rows[] = {
	{"Data", "OK\r\n", "OK\r\n", "", TELNET_COM_ASKED},
	{"IacIacIsData", b('O', IAC, IAC, 'K'), b('O', IAC, 'K'), "", TELNET_COM_ASKED},
	{"ServerAgrees", SERVER_AGREES + "OK\r\n", "OK\r\n", "", TELNET_COM_ON},
	{"ServerRefuses", b(IAC, DONT, COM) + "OK", "OK", "", TELNET_COM_OFF},
	{"AgreedThenTurnedOff", b(IAC, DO, COM, IAC, DONT, COM), "", b(IAC, WONT, COM), TELNET_COM_OFF},
	{"AgreementsAreNotAnswered", SERVER_AGREES + SERVER_AGREES, "", "", TELNET_COM_ON},
	{"UnwantedRefusedEachTime", b(IAC, WILL, ECHO_, IAC, DO, 24, IAC, WILL, ECHO_),
	 "", b(IAC, DONT, ECHO_, IAC, WONT, 24, IAC, DONT, ECHO_), TELNET_COM_ASKED},
	{"UnwantedOffIsNotAnswered", b(IAC, WONT, ECHO_, IAC, DONT, 24), "", "", TELNET_COM_ASKED},
	{"ServerSideComPortRefused", b(IAC, WILL, COM), "", b(IAC, DONT, COM), TELNET_COM_ASKED},
	{"RefusedBinaryThenOffered", b(IAC, WONT, BIN, IAC, WILL, BIN), "", b(IAC, DO, BIN),
	 TELNET_COM_ASKED},
	{"RepliesTakenOut", b(IAC, SB, COM, 101, 0, 0, 0x25, 0x80, IAC, SE, 'O', IAC, SB, COM, 107,
	 0x30, IAC, SE, 'K'), "OK", "", TELNET_COM_ASKED},
	{"IacInSubnegotiation", b(IAC, SB, COM, 110, IAC, IAC, IAC, SE) + "OK", "OK", "",
	 TELNET_COM_ASKED},
	{"OtherCommandsTakenOut", b('O', IAC, 241, IAC, 249, IAC, 246, IAC, SE, 'K'), "OK", "",
	 TELNET_COM_ASKED},
	{"CrNulIsCrWithoutBinary", b('O', 'K', '\r', 0, 0, '\n'), b('O', 'K', '\r', 0, '\n'), "",
	 TELNET_COM_ASKED},
	{"CrNulKeptInBinary", b(IAC, WILL, BIN, '\r', 0), b('\r', 0), "", TELNET_COM_ASKED},
	{"CommandEndsSubnegotiation", b(IAC, SB, COM, 101, IAC, WILL, ECHO_) + "OK", "OK",
	 b(IAC, DONT, ECHO_), TELNET_COM_ASKED},
	{"OtherOptionsSubnegotiationDropped", b(IAC, SB, 24, 1, IAC, SE) + "OK", "OK", "",
	 TELNET_COM_ASKED},
	{"SignatureAsked", b(IAC, SB, COM, 100, IAC, SE), "",
	 b(IAC, SB, COM, 0) + "zeduvar" + b(IAC, SE), TELNET_COM_ASKED},
	{"OverlongSubnegotiationDropped", b(IAC, SB, COM, 100) + std::string(200, 'x') +
	 b(IAC, SE) + "OK", "OK", "", TELNET_COM_ASKED},
	{"TrailingIacWaits", b('O', 'K', IAC), "OK", "", TELNET_COM_ASKED},
};
// clang-format on

TEST(Telnet, ClientReadsServer)
{
	for (const client_row &r : client_rows) {
		SCOPED_TRACE(r.name);
		telnet_state whole = client();
		outcome o = feed(whole, r.in);
		EXPECT_EQ(hex(o.data), hex(r.data));
		EXPECT_EQ(hex(o.answer), hex(r.answer));
		EXPECT_EQ(o.com, r.com);
		for (size_t split = 1; split < r.in.size(); split++) {
			telnet_state t = client();
			EXPECT_EQ(feed(t, r.in, {split}), o) << "split at " << split;
		}
		std::vector<size_t> every;
		for (size_t i = 1; i < r.in.size(); i++)
			every.push_back(i);
		telnet_state t = client();
		EXPECT_EQ(feed(t, r.in, every), o) << "a byte at a time";
	}
}

// The events a client sees: the server's agreement or refusal, and its
// COM-PORT replies with their values.
TEST(Telnet, ClientEvents)
{
	telnet_state t = client();
	telnet_event ev;
	bytes in =
		b(IAC, DO, COM, IAC, SB, COM, 101, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, COM, 100) +
		"ser2net" + b(IAC, SE, IAC, DONT, COM);
	std::vector<std::string> seen;
	for (unsigned char c : in) {
		telnet_step(&t, c, &ev);
		if (ev.kind == TELNET_COM_ACCEPTED)
			seen.push_back("accepted");
		else if (ev.kind == TELNET_COM_REFUSED)
			seen.push_back("refused");
		else if (ev.kind == TELNET_COM_COMMAND)
			seen.push_back(std::to_string(ev.command) + " " + std::to_string(ev.value) +
				       " " +
				       std::string(reinterpret_cast<const char *>(ev.text),
						   ev.text != nullptr ? ev.text_len : 0));
	}
	EXPECT_EQ(seen,
		  (std::vector<std::string>{"accepted", "101 9600 ", "100 0 ser2net", "refused"}));
}

// A server's answers to a client that opened as ours does and sets things.
struct server_row {
	const char *name;
	bytes in;
	bytes answer;
	bool negotiated = true; // the client's offers come first, agreed to
};

bytes client_open()
{
	telnet_state t;
	unsigned char open[TELNET_OPEN_LEN];
	size_t n = telnet_start(&t, TELNET_CLIENT, nullptr, open);
	return bytes(reinterpret_cast<char *>(open), n);
}

bytes command(uint8_t code, uint32_t value)
{
	unsigned char out[TELNET_COMMAND_MAX];
	return bytes(reinterpret_cast<char *>(out), telnet_com_command(code, value, out));
}

// clang-format off
const server_row server_rows[] = {
	{"AgreesToOurClient", "", ""},
	{"SetsTheLine", command(1, 9600) + command(2, 8) + command(3, 1) + command(4, 1) +
	 command(5, 1), command(101, 9600) + command(102, 8) + command(103, 1) + command(104, 1) +
	 command(105, 1)},
	{"ReportsWhatIsSet", command(1, 4800) + command(1, 0) + command(2, 7) + command(2, 9) +
	 command(2, 0) + command(3, 0), command(101, 4800) + command(101, 4800) + command(102, 7) +
	 command(102, 7) + command(102, 7) + command(103, 1)},
	{"ModemLines", command(5, 9) + command(5, 7) + command(5, 12) + command(5, 10) +
	 command(5, 8), command(105, 9) + command(105, 9) + command(105, 12) + command(105, 12) +
	 command(105, 8)},
	{"FlowAndBreak", command(5, 3) + command(5, 0) + command(5, 5) + command(5, 4) +
	 command(5, 16) + command(5, 13), command(105, 3) + command(105, 3) + command(105, 5) +
	 command(105, 5) + command(105, 16) + command(105, 16)},
	{"PurgeAndMasks", command(12, 1) + command(12, 3) + command(10, 0xff) + command(11, 0x30),
	 command(112, 1) + command(112, 3) + command(110, 0xff) + command(111, 0x30)},
	{"SignatureAsked", b(IAC, SB, COM, 0, IAC, SE), b(IAC, SB, COM, 100) + "zeduvar-sim" +
	 b(IAC, SE)},
	{"NoAnswerNeeded", b(IAC, SB, COM, 0) + "client" + b(IAC, SE) + b(IAC, SB, COM, 8, IAC, SE) +
	 command(6, 1) + command(5, 99) + command(12, 9) + command(101, 9600), ""},
	{"BaudWithIac", command(1, 0xffff), command(101, 0xffff)},
	{"ShortCommandsDropped", b(IAC, SB, COM, 1, 0, 0, IAC, SE, IAC, SB, COM, 2, IAC, SE), ""},
	{"IgnoredWithoutTheOption", command(1, 9600), "", false},
	{"RefusesEcho", b(IAC, DO, ECHO_, IAC, WILL, ECHO_), b(IAC, WONT, ECHO_, IAC, DONT, ECHO_),
	 false},
	{"ClientsOwnComPortOnly", b(IAC, DO, COM), b(IAC, WONT, COM), false},
};
// clang-format on

TEST(Telnet, ServerAnswersClient)
{
	for (const server_row &r : server_rows) {
		SCOPED_TRACE(r.name);
		bytes in = (r.negotiated ? client_open() : "") + r.in + "AL~WHO\r\n";
		bytes answer = (r.negotiated ? SERVER_AGREES : "") + r.answer;
		telnet_state whole = server();
		outcome o = feed(whole, in);
		EXPECT_EQ(o.data, "AL~WHO\r\n");
		EXPECT_EQ(hex(o.answer), hex(answer));
		EXPECT_EQ(o.com, r.negotiated ? TELNET_COM_ON : TELNET_COM_OFF);
		for (size_t split = 1; split < in.size(); split++) {
			telnet_state t = server();
			EXPECT_EQ(feed(t, in, {split}), o) << "split at " << split;
		}
	}
}

// The server's events carry what the client asked for, as a log says it.
TEST(Telnet, ServerEventsDescribed)
{
	telnet_state t = server();
	bytes in = client_open() + command(1, 9600) + command(2, 8) + command(3, 1) +
		   command(4, 3) + command(5, 1) + command(5, 9) + command(5, 11) + command(12, 1) +
		   command(1, 0) + command(3, 9) + command(5, 77) + command(42, 1);
	std::vector<std::string> seen;
	telnet_event ev;
	for (unsigned char c : in) {
		telnet_step(&t, c, &ev);
		if (ev.kind != TELNET_COM_COMMAND)
			continue;
		char text[64];
		size_t n = telnet_describe(ev.command, ev.value, text, sizeof text);
		seen.emplace_back(text, n);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"speed 9600", "size 8", "parity none", "stop 1.5",
						  "control no flow control", "control dtr off",
						  "control rts on", "purge receive", "speed ?",
						  "parity 9", "control 77", "command 42 1"}));
	char small[6];
	EXPECT_EQ(telnet_describe(TELNET_SET_BAUDRATE, 115200, small, sizeof small), 5u);
	EXPECT_STREQ(small, "speed");
}

// Written data: IAC doubled, and CR NUL for a bare CR until the client's
// BINARY is agreed.
TEST(Telnet, EscapesData)
{
	struct row {
		const char *name;
		bytes agreed; // what the server said before
		bytes in, wire;
	} rows[] = {
		{"Plain", "", "AL~WHO\r\n", "AL~WHO\r\n"},
		{"Iac", "", b('A', IAC, 'B', IAC), b('A', IAC, IAC, 'B', IAC, IAC)},
		{"BareCr", "", "A\rB\r", b('A', '\r', 0, 'B', '\r', 0)},
		{"BareCrInBinary", b(IAC, DO, BIN), "A\rB\r", "A\rB\r"},
		{"Empty", "", "", ""},
	};
	for (const row &r : rows) {
		telnet_state t = client();
		feed(t, r.agreed);
		std::string out(2 * r.in.size(), '\0');
		size_t n =
			telnet_escape(t, reinterpret_cast<const unsigned char *>(r.in.data()),
				      r.in.size(), reinterpret_cast<unsigned char *>(out.data()));
		EXPECT_EQ(hex(out.substr(0, n)), hex(r.wire)) << r.name;
	}
}

// A client and a server wired to each other settle in one round trip and
// never answer an answer; so does a client against another client, which
// refuses its COM-PORT offer.
TEST(Telnet, NegotiationSettles)
{
	for (telnet_role other : {TELNET_SERVER, TELNET_CLIENT}) {
		telnet_state a, z;
		unsigned char open_a[TELNET_OPEN_LEN], open_z[TELNET_OPEN_LEN];
		bytes to_z(reinterpret_cast<char *>(open_a),
			   telnet_start(&a, TELNET_CLIENT, nullptr, open_a));
		bytes to_a(reinterpret_cast<char *>(open_z),
			   telnet_start(&z, other, nullptr, open_z));
		int rounds = 0;
		for (; !to_z.empty() || !to_a.empty(); rounds++) {
			ASSERT_LT(rounds, 4) << "loops";
			outcome at_z = feed(z, to_z), at_a = feed(a, to_a);
			to_a = at_z.answer;
			to_z = at_a.answer;
		}
		EXPECT_LE(rounds, 2);
		EXPECT_EQ(telnet_com_state(a),
			  other == TELNET_SERVER ? TELNET_COM_ON : TELNET_COM_OFF);
	}
}

// Hostile servers: the state stays as large as it is, a flood of offers
// costs one refusal each, an endless subnegotiation swallows without
// growing and ends at its IAC SE, and a stream of IAC alone is half data.
TEST(Telnet, HostileInputStaysBounded)
{
	telnet_state t = client();
	bytes offers;
	for (int i = 0; i < 10000; i++)
		offers += b(IAC, WILL, 24 + i % 10);
	outcome o = feed(t, offers, {}, 3 * TELNET_ANSWER_MAX);
	EXPECT_EQ(o.data, "");
	EXPECT_EQ(o.answer.size(), offers.size());

	t = client();
	o = feed(t, b(IAC, SB, COM, 101) + std::string(1 << 20, 'x'));
	EXPECT_EQ(o.data, "");
	EXPECT_EQ(o.answer, "");
	EXPECT_EQ(t.sb_len, TELNET_SB_MAX);
	EXPECT_EQ(feed(t, b(IAC, SE) + "OK\r\n").data, "OK\r\n");

	t = client();
	o = feed(t, std::string(100001, static_cast<char>(IAC)) + "O");
	EXPECT_EQ(o.data, std::string(50000, static_cast<char>(IAC)));
	EXPECT_EQ(feed(t, "OK").data, "OK");

	// Answer room smaller than a command's: telnet_read takes data, and
	// stops before a command rather than cut an answer.
	t = client();
	std::string data(4, '\0'), answer(3, '\0');
	size_t data_len, answer_len;
	bytes in = b('O', 'K', IAC, WILL, ECHO_);
	EXPECT_EQ(telnet_read(&t, reinterpret_cast<const unsigned char *>(in.data()), in.size(),
			      reinterpret_cast<unsigned char *>(data.data()), &data_len,
			      reinterpret_cast<unsigned char *>(answer.data()), answer.size(),
			      &answer_len),
		  3u);
	EXPECT_EQ(data.substr(0, data_len), "OK");
	EXPECT_EQ(answer_len, 0u);
}

} // namespace
