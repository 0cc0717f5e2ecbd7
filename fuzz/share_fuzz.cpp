// SPDX-License-Identifier: MIT
// zeduvar-share's transactions under any bytes from any client, any reply
// bytes and any timing: no line is ever split, glued or reordered within
// its client, no two transactions overlap, every byte from the radio is
// the transaction's in flight (or nobody's), a transaction ends at its
// first ACK and not before, and the transmitter is followed as a sequence
// follows it. A client's PTT line keys the radio by a "ptt on" of
// zeduvar-share's own, for one owner at a time, and leaves its lines as
// they were.
//
// The input is a script: each step's first byte says what happens, the
// bytes after it what with. The check keeps its own copy of each client's
// lines, cut by the framing rules, and of the transmitter.
#include "common/clock.h"
#include "core/ack.h"
#include "core/ptt.h"
#include "share/route.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr int CLIENTS = 3;

share_state s;

// What the check expects of each client: its lines in order, each with
// whether a program that has gone wrote it, and what it has written since
// its last LF.
struct expected {
	std::deque<std::string> lines;
	std::deque<bool> gone;
	std::string partial;
	bool dropping = false;
	bool behind = false; // left, not yet drained
};
expected want[CLIENTS];
bool release[CLIENTS];

// The transaction in flight as the check sees it.
int current = NOBODY;
std::string answer;
bool ended;
int ended_how;

bool keyed;
int owner; // whose line keyed it last
ptt_effect effect;
// Keyings by a client's line: asked for and not yet sent, or in flight.
bool key_asked[CLIENTS];
bool keying;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "share_fuzz: %s\n", what);
	abort();
}

ptt_effect effect_of(const std::string &line);

// Whether client c's next line is a "ptt on" that is never to be sent: on
// a release pty, of a program that has gone.
bool dropped_next(int c)
{
	const expected &e = want[c];
	return release[c] && !e.lines.empty() && effect_of(e.lines.front()) == PTT_KEYS &&
	       (e.gone.front() || !s.clients[c].present);
}

void news(int who, int what, size_t)
{
	if (what == KEYING_DROPPED) {
		if (who < 0 || !dropped_next(who))
			fail("a line dropped that was to be sent");
		want[who].lines.pop_front();
		want[who].gone.pop_front();
		return;
	}
	if (what < SENT_ACK || what > SENT_CUT)
		return;
	if (who != current || ended)
		fail("an end of a transaction not in flight");
	ended = true;
	ended_how = what;
}

void expect_bytes(int c, const std::string &bytes)
{
	expected &e = want[c];
	for (char b : bytes) {
		if (e.dropping) {
			e.dropping = b != '\n';
			continue;
		}
		e.partial += b;
		if (b == '\n') {
			e.lines.push_back(e.partial);
			e.gone.push_back(e.behind);
			e.partial.clear();
		} else if (e.partial.size() > LINE_LIMIT) {
			e.partial.clear();
			e.dropping = true;
		}
	}
}

ptt_effect effect_of(const std::string &line)
{
	std::string text = line.substr(0, line.size() - 1);
	if (!text.empty() && text.back() == '\r')
		text.pop_back();
	return ptt_effect_of(text.c_str());
}

void finish(int64_t now)
{
	if (!ended)
		return;
	if (ended_how == SENT_ACK) {
		if (answer.size() < 4 || answer.compare(answer.size() - 4, 4, ACK) != 0 ||
		    answer.find(ACK) != answer.size() - 4)
			fail("acknowledged other than at the first ACK");
		if (effect == PTT_RELEASES) {
			keyed = false;
			owner = NOBODY;
		}
	} else if (answer.find(ACK) != std::string::npos) {
		fail("an ACK that did not end the transaction");
	}
	(void)now;
	current = NOBODY;
	ended = false;
	keying = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	for (int c = 0; c < CLIENTS; c++)
		release[c] = (data[0] & (1 << c)) != 0;
	int64_t max_tx = (data[0] & 8) ? 3 * NS_PER_S : 0;
	start_share(s, CLIENTS, release, max_tx, news);
	std::fill(std::begin(want), std::end(want), expected{});
	current = NOBODY;
	answer.clear();
	ended = false;
	keyed = false;
	owner = NOBODY;
	std::fill(std::begin(key_asked), std::end(key_asked), false);
	keying = false;
	int64_t now = 1;
	bool stopped = false;

	for (size_t at = 1; at < size;) {
		uint8_t op = data[at++];
		uint8_t arg = at < size ? data[at] : 0;
		int c = arg % CLIENTS;
		switch (op % 8) {
		case 0: { // a client writes
			size_t n = op / 8 + 1;
			at += at < size;
			if (at + n > size)
				n = size - at;
			size_t room = client_room(s, c);
			if (n > room)
				n = room;
			std::string bytes(reinterpret_cast<const char *>(data + at), n);
			// A long run of one byte, around the longest line allowed.
			if (op >= 248 && room >= LINE_LIMIT + 8)
				bytes.assign(LINE_LIMIT - 8 + arg % 16, 'x');
			take_client(s, c, bytes.data(), bytes.size());
			expect_bytes(c, bytes);
			at += n;
			break;
		}
		case 1: { // the radio sends
			size_t n = op / 8 + 1;
			if (at + n > size)
				n = size - at;
			for (size_t i = 0; i < n; i++) {
				int before = s.serving;
				int who = reply_byte(s, data[at + i], now);
				if (who != before || who != current)
					fail("a byte from the radio given to another");
				if (who != NOBODY)
					answer += static_cast<char>(data[at + i]);
				finish(now);
			}
			at += n;
			break;
		}
		case 2: // time passes
			now += static_cast<int64_t>(op / 8 + 1) * 40 * NS_PER_MS;
			route_tick(s, now);
			finish(now);
			break;
		case 3: // the line in flight is all on the port
			if (current != NOBODY && !s.wait.written) {
				line_written(s, now);
				if (effect == PTT_KEYS) {
					keyed = true;
					owner = current;
					std::fill(std::begin(key_asked), std::end(key_asked),
						  false);
				}
				finish(now);
			}
			break;
		case 4:
			at += at < size;
			client_left(s, c);
			std::fill(want[c].gone.begin(), want[c].gone.end(), true);
			want[c].behind = true;
			break;
		case 5:
			at += at < size;
			// zeduvar-share tells of a pty read to its end only after its
			// program has left it.
			if (!s.clients[c].present && s.clients[c].behind) {
				client_drained(s, c);
				expected &e = want[c];
				e.partial.clear();
				e.dropping = false;
				e.behind = false;
			}
			break;
		case 6:
			at += at < size;
			if ((arg & 0x80) == 0) {
				client_came(s, c);
			} else if (arg & 0x40) {
				bool keys = line_raised(s, c);
				if (keys &&
				    (stopped || (keyed && owner != c) || (keying && current != c)))
					fail("a raise keyed over another's transmitter");
				// Asked for while nothing is keyed, or while the release
				// of its own fall is on the way, to key again after it;
				// a raise that asks nothing leaves what was asked.
				bool releasing = current == SELF || s.release_due != 0;
				if (keys && (!keyed || releasing) && !(keying && current == c))
					key_asked[c] = true;
				if (std::count(std::begin(key_asked), std::end(key_asked), true) >
				    1)
					fail("two keyings asked for at once");
			} else {
				line_lowered(s, c);
				key_asked[c] = false;
				// A keying lowered in flight counts as keyed, whether
				// or not all of it gets out: the release follows it.
				if (keying && current == c && !keyed) {
					keyed = true;
					owner = c;
				}
			}
			break;
		default: { // the next transaction, when one is due
			// A first stop, and a second that hurries it.
			if (op == 255) {
				stop_share(s, now);
				stopped = true;
				finish(now);
			}
			int busy = s.serving;
			size_t len = 0;
			const char *line = next_line(s, now, &len);
			if (line == nullptr)
				break;
			if (busy != NOBODY || current != NOBODY)
				fail("two transactions at once");
			current = s.serving;
			answer.clear();
			std::string got(line, len);
			if (current == SELF) {
				if (got != std::string(ptt_release_text()) + "\r\n")
					fail("a release that is not ptt off");
				if (!keyed)
					fail("a release while not keyed");
			} else if (s.keying_own) {
				if (!key_asked[current])
					fail("a keying nobody's line asked for");
				if (stopped)
					fail("a keying after the stop");
				if (effect_of(got) != PTT_KEYS)
					fail("a keying that is not ptt on");
				key_asked[current] = false;
				keying = true;
			} else {
				if (stopped)
					fail("a client's line after the stop");
				expected &e = want[current];
				if (e.lines.empty() || e.lines.front() != got)
					fail("a line other than the client's next whole one");
				if (dropped_next(current))
					fail("a gone program's \"ptt on\" sent on a release pty");
				e.lines.pop_front();
				e.gone.pop_front();
			}
			effect = effect_of(got);
			break;
		}
		}
		if (s.keyed != keyed)
			fail("the transmitter followed otherwise than a sequence does");
	}
	return 0;
}
