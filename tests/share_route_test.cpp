// SPDX-License-Identifier: MIT
// zeduvar-share's transactions without ports: the framing of each client's
// lines, the order they are served in, whose the radio's bytes are, and
// when the transmitter is released. Each case is a script played on the
// model with a clock of its own; the lines it sends the radio, with whose
// they were, are the outcome.
#include "common/clock.h"
#include "share/route.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum op {
	WRITE,   // client writes text
	RADIO,   // the radio sends text
	WAIT,    // ms pass
	LEAVE,   // client's pty closes, and it is read to its end
	LEFT,    // client's pty closes, with bytes still unread
	DRAINED, // client's pty is read to its end
	COME,    // someone opens client's pty again
	STOP,    // a stop signal
	ROOM,    // client's room must be ms bytes
	KEYED,   // the transmitter must be keyed (ms 1) or not (ms 0)
	HEARD,   // the answer in flight must reach client (ms 1) or nobody (ms 0)
	RAISE,   // client's PTT line rises: it must key (ms 1) or not (ms 0)
	LOWER,   // client's PTT line falls: it must release (ms 1) or not (ms 0)
};

struct step {
	op what;
	int client = 0;
	std::string text = "";
	int ms = 0;
};

struct route_case {
	const char *name;
	std::vector<bool> release; // one per client
	int max_tx_s;
	std::vector<step> script;
	// Each line the radio got: "who:text", who 0, 1, ... or "self".
	std::vector<std::string> sent;
	// Each news but the ends of acknowledged transactions: "who:what:count".
	std::vector<std::string> news = {};
	bool finished = false;
};

void PrintTo(const route_case &c, std::ostream *os)
{
	*os << c.name;
}

share_state s;
std::vector<std::string> told;

void news(int who, int what, size_t count)
{
	if (what != SENT_ACK)
		told.push_back(std::to_string(who) + ":" + std::to_string(what) + ":" +
			       std::to_string(count));
}

std::string who_name(int who)
{
	return who == SELF ? "self" : std::to_string(who);
}

std::string news_of(int who, int what, size_t count = 0)
{
	return std::to_string(who) + ":" + std::to_string(what) + ":" + std::to_string(count);
}

class Route : public testing::TestWithParam<route_case> {};

// Every due line is written at once; time moves in 1 ms steps, so that the
// silence and the deadline end transactions as the clock reaches them.
TEST_P(Route, Plays)
{
	const route_case &c = GetParam();
	bool release[CLIENTS_MAX] = {};
	for (size_t i = 0; i < c.release.size(); i++)
		release[i] = c.release[i];
	told.clear();
	start_share(s, static_cast<int>(c.release.size()), release, c.max_tx_s * NS_PER_S, news);
	int64_t now = NS_PER_S;
	std::vector<std::string> sent;
	auto serve = [&] {
		route_tick(s, now);
		size_t len;
		if (const char *line = next_line(s, now, &len)) {
			sent.push_back(who_name(s.serving) + ":" + std::string(line, len));
			line_written(s, now);
		}
	};
	for (const step &t : c.script) {
		switch (t.what) {
		case WRITE:
			take_client(s, t.client, t.text.data(), t.text.size());
			break;
		case RADIO:
			for (char b : t.text) {
				reply_byte(s, static_cast<unsigned char>(b), now);
				serve();
			}
			break;
		case WAIT:
			for (int i = 0; i < t.ms; i++) {
				now += NS_PER_MS;
				serve();
			}
			break;
		case LEAVE:
			client_left(s, t.client);
			client_drained(s, t.client);
			break;
		case LEFT:
			client_left(s, t.client);
			break;
		case DRAINED:
			client_drained(s, t.client);
			break;
		case COME:
			client_came(s, t.client);
			break;
		case STOP:
			stop_share(s, now);
			break;
		case ROOM:
			EXPECT_EQ(client_room(s, t.client), static_cast<size_t>(t.ms));
			break;
		case KEYED:
			EXPECT_EQ(s.keyed, t.ms != 0);
			break;
		case HEARD:
			EXPECT_EQ(heard_by(s, t.client), t.ms != 0) << "step " << &t - &c.script[0];
			break;
		case RAISE:
			EXPECT_EQ(line_raised(s, t.client), t.ms != 0)
				<< "step " << &t - &c.script[0];
			break;
		case LOWER:
			EXPECT_EQ(line_lowered(s, t.client), t.ms != 0)
				<< "step " << &t - &c.script[0];
			break;
		}
		serve();
	}
	EXPECT_EQ(sent, c.sent);
	EXPECT_EQ(told, c.news);
	EXPECT_EQ(share_finished(s), c.finished);
}

const std::string OK = "OK\r\n";
const std::string WHO = "AL~WHO\r\n";
const std::string ON = "AL~RW_PTT01\r\n";
const std::string OFF = "AL~RW_PTT00\r\n";

// Two clients' lines, and a radio that sends a byte every 0.4 s for longer
// than the deadline, then ACK.
std::vector<step> chatter()
{
	std::vector<step> script = {{WRITE, 0, WHO}, {WRITE, 1, WHO}};
	for (int i = 0; i < 26; i++) {
		script.push_back({WAIT, 0, "", 400});
		script.push_back({RADIO, 0, "."});
	}
	script.push_back({RADIO, 0, OK});
	return script;
}

const route_case route_cases[] = {
	{.name = "OneLineOneAnswer",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, WHO}, {RADIO, 0, "ZEDUVAR\r\n" + OK}},
	 .sent = {"0:" + WHO}},
	{.name = "LinesInTheOrderTheyBecameWhole",
	 .release = {false, false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 2, "AL~W"},
		    {WRITE, 0, WHO},
		    {WRITE, 1, "A\r\n"},
		    {WRITE, 2, "HO\r\n"},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK}},
	 .sent = {"0:" + WHO, "1:A\r\n", "2:" + WHO}},
	// A client's next line waits for its own transaction, then queues
	// behind the lines that became whole meanwhile.
	{.name = "NextLineQueuesBehindOthers",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, "A\nB\n"},
		    {WRITE, 1, "C\n"},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK}},
	 .sent = {"0:A\n", "1:C\n", "0:B\n"}},
	// Bytes past a whole line and as much again are held back.
	{.name = "RoomHoldsAClientBack",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{ROOM, 0, "", static_cast<int>(GATHER_SIZE)},
		    {WRITE, 0, WHO},
		    {ROOM, 0, "", static_cast<int>(GATHER_SIZE - WHO.size())},
		    {WRITE, 0, std::string(GATHER_SIZE - WHO.size(), 'x')},
		    {ROOM, 0, "", 0}},
	 .sent = {"0:" + WHO},
	 .news = {}},
	{.name = "LongestLinePasses",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, std::string(LINE_LIMIT - 1, 'x') + "\r\n"}, {RADIO, 0, OK}},
	 .sent = {"0:" + std::string(LINE_LIMIT - 1, 'x') + "\r\n"}},
	{.name = "LongerLineDroppedToItsLF",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, std::string(LINE_LIMIT, 'x') + "\r\n" + WHO}, {RADIO, 0, OK}},
	 .sent = {"0:" + WHO},
	 .news = {news_of(0, DROP_BEGUN, LINE_LIMIT + 1), news_of(0, DROP_ENDED, LINE_LIMIT + 2)}},
	{.name = "SilenceEndsAfterTheLastByte",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, "nonsense\r\n"},
		    {WRITE, 1, WHO},
		    {WAIT, 0, "", 400},
		    {RADIO, 0, "?"},
		    {WAIT, 0, "", 499},
		    {RADIO, 0, "?"},
		    {WAIT, 0, "", 500},
		    {RADIO, 0, OK}},
	 .sent = {"0:nonsense\r\n", "1:" + WHO},
	 .news = {news_of(0, SENT_SILENCE)}},
	{.name = "DeadlineEndsATalkativeRadio",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = chatter(),
	 .sent = {"0:" + WHO, "1:" + WHO},
	 .news = {news_of(0, SENT_DEADLINE)}},
	// Keyed from the write on, acknowledged or not, until a "ptt off" is.
	{.name = "KeyedUntilReleaseAcknowledged",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON},
		    {KEYED, 0, "", 1},
		    {WAIT, 0, "", 600},
		    {WRITE, 0, OFF},
		    {WAIT, 0, "", 600},
		    {KEYED, 0, "", 1},
		    {WRITE, 0, OFF},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"0:" + ON, "0:" + OFF, "0:" + OFF},
	 .news = {news_of(0, SENT_SILENCE), news_of(0, SENT_SILENCE)}},
	// The release goes ahead of every waiting line.
	{.name = "ReleaseWhenItsClientLeaves",
	 .release = {true, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON},
		    {RADIO, 0, OK},
		    {WRITE, 1, WHO},
		    {LEAVE, 0},
		    {WRITE, 1, WHO},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"0:" + ON, "1:" + WHO, "self:" + OFF, "1:" + WHO},
	 .news = {news_of(SELF, RELEASE_LEFT)}},
	{.name = "NoReleaseForAnotherKeyer",
	 .release = {true, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON}, {RADIO, 0, OK}, {WRITE, 1, ON}, {RADIO, 0, OK}, {LEAVE, 0}},
	 .sent = {"0:" + ON, "1:" + ON}},
	{.name = "NoReleaseWithoutRelease",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON}, {RADIO, 0, OK}, {LEAVE, 0}, {KEYED, 0, "", 1}},
	 .sent = {"0:" + ON}},
	// Its whole lines are served after it left, but on a release pty not
	// its "ptt on": nobody is left to let go. On another pty the station
	// keys as it asked.
	{.name = "KeyingOfAClientGoneDropped",
	 .release = {true, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO},
		    {WRITE, 0, ON + WHO + "AL~RW"},
		    {LEAVE, 0},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"1:" + WHO, "0:" + WHO},
	 .news = {news_of(0, TAIL_DROPPED, 5), news_of(0, KEYING_DROPPED)}},
	{.name = "KeyingOfAClientGoneSentWithoutRelease",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO}, {WRITE, 0, ON}, {LEAVE, 0}, {RADIO, 0, OK}, {RADIO, 0, OK}},
	 .sent = {"1:" + WHO, "0:" + ON}},
	// What it left unread, read once it has gone, is its own even when
	// another program has opened the pty meanwhile; what comes after it is
	// read to its end is the next program's.
	{.name = "BytesLeftBehindAreTheGoneClients",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, WHO},
		    {HEARD, 0, "", 1},
		    {LEFT, 0},
		    {COME, 0},
		    {WRITE, 0, WHO + ON},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 0},
		    {DRAINED, 0},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 0},
		    {WRITE, 0, WHO},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 1},
		    {RADIO, 0, OK}},
	 .sent = {"0:" + WHO, "0:" + WHO, "0:" + ON, "0:" + WHO}},
	{.name = "MaxTxCountsFromTheKeying",
	 .release = {false},
	 .max_tx_s = 1,
	 .script = {{WRITE, 0, ON},
		    {RADIO, 0, OK},
		    {WAIT, 0, "", 500},
		    {WRITE, 0, ON},
		    {RADIO, 0, OK},
		    {WAIT, 0, "", 499},
		    {KEYED, 0, "", 1},
		    {WAIT, 0, "", 1},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"0:" + ON, "0:" + ON, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_MAX_TX)}},
	// An unanswered release is tried again once the limit passes anew.
	{.name = "MaxTxTriesAgain",
	 .release = {false},
	 .max_tx_s = 1,
	 .script = {{WRITE, 0, ON}, {RADIO, 0, OK}, {WAIT, 0, "", 2500}, {RADIO, 0, OK}},
	 .sent = {"0:" + ON, "self:" + OFF, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_MAX_TX), news_of(SELF, SENT_SILENCE),
		  news_of(SELF, RELEASE_MAX_TX)}},
	// A stop waits for the transaction in flight, releases, and serves no
	// more lines.
	{.name = "StopReleasesAfterTheLineInFlight",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON},
		    {RADIO, 0, OK},
		    {WRITE, 1, WHO},
		    {WRITE, 0, WHO},
		    {STOP},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK}},
	 .sent = {"0:" + ON, "1:" + WHO, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_STOP)},
	 .finished = true},
	{.name = "StopUnkeyedEndsAtOnce",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{STOP}, {WRITE, 0, WHO}},
	 .sent = {},
	 .finished = true},
	// A second stop cuts the wait for an answer, never the release.
	{.name = "SecondStopCutsTheWaits",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, ON}, {RADIO, 0, OK}, {WRITE, 1, WHO}, {STOP}, {STOP}},
	 .sent = {"0:" + ON, "1:" + WHO, "self:" + OFF},
	 .news = {news_of(1, SENT_CUT), news_of(SELF, RELEASE_STOP), news_of(SELF, SENT_CUT)},
	 .finished = true},
	// The program that keyed is gone before its line was served, and
	// another has opened the pty since: still nobody is left to let go.
	{.name = "KeyingOfAClientGoneDroppedWhenAnotherCame",
	 .release = {true, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO},
		    {WRITE, 0, ON},
		    {LEAVE, 0},
		    {COME, 0},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"1:" + WHO},
	 .news = {news_of(0, KEYING_DROPPED)}},
	// The answers to a program that has gone are nobody's, even once the
	// next program on its pty is there: the next one reads only its own.
	{.name = "AnswersOfALeaverReachNobody",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, WHO},
		    {HEARD, 0, "", 1},
		    {LEAVE, 0},
		    {COME, 0},
		    {HEARD, 0, "", 0},
		    {WRITE, 0, WHO},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 1},
		    {RADIO, 0, OK}},
	 .sent = {"0:" + WHO, "0:" + WHO}},
	{.name = "QueuedLinesOfALeaverReachNobody",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO},
		    {WRITE, 0, "A\nB\n"},
		    {LEAVE, 0},
		    {COME, 0},
		    {WRITE, 0, WHO},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 0},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 0},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 1},
		    {RADIO, 0, OK}},
	 .sent = {"1:" + WHO, "0:A\n", "0:B\n", "0:" + WHO}},
	// A client gone and back: the new one's first line is its own.
	{.name = "TailOfALeaverDropped",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 0, "AL~RW_PT"}, {LEAVE, 0}, {COME, 0}, {WRITE, 0, WHO}, {RADIO, 0, OK}},
	 .sent = {"0:" + WHO},
	 .news = {news_of(0, TAIL_DROPPED, 8)}},
	// A --tty client's PTT line: its raise is zeduvar-share's own "ptt on"
	// for it, whose answer is nobody's, and its fall the release.
	{.name = "LineKeysAndReleases",
	 .release = {false},
	 .max_tx_s = 0,
	 .script = {{RAISE, 0, "", 1},
		    {HEARD, 0, "", 0},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 1},
		    {RAISE, 0, "", 1},
		    {LOWER, 0, "", 1},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0},
		    {LOWER, 0, "", 0}},
	 .sent = {"0:" + ON, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_LINE)}},
	// One owner at a time, however it keyed; but anyone may release.
	{.name = "SecondRaiseKeysNothingAnyoneReleases",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, ON},
		    {RAISE, 0, "", 0},
		    {RADIO, 0, OK},
		    {RAISE, 0, "", 0},
		    {LOWER, 0, "", 1},
		    {RADIO, 0, OK},
		    {RAISE, 0, "", 1},
		    {RAISE, 1, "", 0},
		    {RADIO, 0, OK}},
	 .sent = {"1:" + ON, "self:" + OFF, "0:" + ON},
	 .news = {news_of(SELF, RELEASE_LINE)}},
	// The keying goes ahead of waiting lines, the client's own among
	// them, which it leaves as they were.
	{.name = "LineKeyingGoesFirstAndLeavesTheLines",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO},
		    {WRITE, 0, WHO},
		    {RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {HEARD, 0, "", 1},
		    {RADIO, 0, OK}},
	 .sent = {"1:" + WHO, "0:" + ON, "0:" + WHO}},
	// Lowered before its keying was sent, nothing is sent; lowered while
	// it is in flight, the release follows it.
	{.name = "LineLoweredBeforeOrWhileKeying",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{WRITE, 1, WHO},
		    {RAISE, 0, "", 1},
		    {LOWER, 0, "", 1},
		    {RADIO, 0, OK},
		    {RAISE, 0, "", 1},
		    {LOWER, 0, "", 1},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 0}},
	 .sent = {"1:" + WHO, "0:" + ON, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_LINE)}},
	// Raised again while the release of its fall is in flight, or still
	// due behind another's line: keyed again once released.
	{.name = "LineRaisedAgainWhileItsReleaseIsOnTheWay",
	 .release = {false, false},
	 .max_tx_s = 0,
	 .script = {{RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {LOWER, 0, "", 1},
		    {RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 1},
		    {WRITE, 1, WHO},
		    {LOWER, 0, "", 1},
		    {RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {RADIO, 0, OK},
		    {KEYED, 0, "", 1}},
	 .sent = {"0:" + ON, "self:" + OFF, "0:" + ON, "1:" + WHO, "self:" + OFF, "0:" + ON},
	 .news = {news_of(SELF, RELEASE_LINE), news_of(SELF, RELEASE_LINE)}},
	// A line-keyed radio is released by --max-tx and on a stop as any.
	{.name = "LineKeyingLimitedAndStopped",
	 .release = {false},
	 .max_tx_s = 1,
	 .script = {{RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {WAIT, 0, "", 1000},
		    {RADIO, 0, OK},
		    {RAISE, 0, "", 1},
		    {RADIO, 0, OK},
		    {STOP},
		    {RAISE, 0, "", 0},
		    {RADIO, 0, OK}},
	 .sent = {"0:" + ON, "self:" + OFF, "0:" + ON, "self:" + OFF},
	 .news = {news_of(SELF, RELEASE_MAX_TX), news_of(SELF, RELEASE_STOP)},
	 .finished = true},
};

INSTANTIATE_TEST_SUITE_P(Share, Route, testing::ValuesIn(route_cases),
			 [](const testing::TestParamInfo<route_case> &row) {
				 return std::string(row.param.name);
			 });

// Bytes from the radio are the transaction's in flight; outside one they
// are nobody's, and the byte that completes ACK is the last of its own.
TEST(Route, RadioBytesBelongToTheTransactionInFlight)
{
	bool release[2] = {};
	start_share(s, 2, release, 0, nullptr);
	EXPECT_EQ(reply_byte(s, 'x', NS_PER_S), NOBODY);
	take_client(s, 1, WHO.data(), WHO.size());
	size_t len;
	ASSERT_NE(next_line(s, NS_PER_S, &len), nullptr);
	line_written(s, NS_PER_S);
	std::string mine;
	for (char b : std::string("OOK\r") + "\n.")
		mine += reply_byte(s, static_cast<unsigned char>(b), NS_PER_S) == 1 ? b : '-';
	EXPECT_EQ(mine, "OOK\r\n-");
}

} // namespace

namespace {

// Feeds the radio's ACK to the transaction in flight.
void acknowledge(int64_t now)
{
	for (char b : OK)
		reply_byte(s, static_cast<unsigned char>(b), now);
}

// With --ptt rts|dtr a client's line is the radio port's own: no
// transaction keys or releases it, and every release drops it.
TEST(Route, PortLineKeysWithoutATransaction)
{
	const bool release[2] = {false, false};
	int64_t now = NS_PER_S;
	size_t len;
	start_share(s, 2, release, NS_PER_S, nullptr);
	s.by_line = true;
	EXPECT_TRUE(line_raised(s, 0));
	EXPECT_EQ(port_line_step(s, now), 1);
	EXPECT_TRUE(s.keyed);
	EXPECT_EQ(s.keyed_by, 0);
	EXPECT_EQ(next_line(s, now, &len), nullptr) << "no \"ptt on\" is sent";
	EXPECT_FALSE(line_raised(s, 1)) << "one owner";
	EXPECT_EQ(port_line_step(s, now), 0);
	// Lines go on while keyed, and anyone's fall releases.
	take_client(s, 1, WHO.data(), WHO.size());
	ASSERT_NE(next_line(s, now, &len), nullptr);
	line_written(s, now);
	EXPECT_TRUE(line_lowered(s, 1));
	EXPECT_EQ(port_line_step(s, now), -1) << "at once, beside the transaction";
	EXPECT_FALSE(s.keyed);
	acknowledge(now);

	// A client's "ptt off" acknowledged drops it too.
	EXPECT_TRUE(line_raised(s, 0));
	EXPECT_EQ(port_line_step(s, now), 1);
	take_client(s, 1, OFF.data(), OFF.size());
	const char *line = next_line(s, now, &len);
	ASSERT_NE(line, nullptr);
	EXPECT_EQ(std::string(line, len), OFF);
	line_written(s, now);
	EXPECT_EQ(port_line_step(s, now), 0);
	acknowledge(now);
	EXPECT_EQ(port_line_step(s, now), -1);

	// Raised again while a release by command is in flight, which the
	// line cannot undo: raised once it has ended.
	take_client(s, 1, ON.data(), ON.size());
	ASSERT_NE(next_line(s, now, &len), nullptr);
	line_written(s, now);
	acknowledge(now);
	EXPECT_TRUE(line_lowered(s, 1));
	ASSERT_NE(next_line(s, now, &len), nullptr);
	EXPECT_EQ(s.serving, SELF);
	line_written(s, now);
	EXPECT_TRUE(line_raised(s, 1));
	EXPECT_EQ(port_line_step(s, now), 0) << "not before the release has ended";
	acknowledge(now);
	EXPECT_EQ(port_line_step(s, now), 1);
	EXPECT_EQ(s.keyed_by, 1);
	EXPECT_TRUE(line_lowered(s, 1));
	EXPECT_EQ(port_line_step(s, now), -1);

	// --max-tx, and a stop, drop it, never with "ptt off".
	EXPECT_TRUE(line_raised(s, 0));
	EXPECT_EQ(port_line_step(s, now), 1);
	route_tick(s, now + NS_PER_S);
	EXPECT_EQ(next_line(s, now + NS_PER_S, &len), nullptr);
	EXPECT_EQ(port_line_step(s, now + NS_PER_S), -1);
	EXPECT_TRUE(line_raised(s, 0));
	EXPECT_EQ(port_line_step(s, now), 1);
	stop_share(s, now);
	EXPECT_EQ(next_line(s, now, &len), nullptr);
	EXPECT_FALSE(share_finished(s));
	EXPECT_EQ(port_line_step(s, now), -1);
	EXPECT_TRUE(share_finished(s));
	EXPECT_FALSE(line_raised(s, 0)) << "nothing keys while stopping";
}

} // namespace
