// SPDX-License-Identifier: MIT
// Routing transactions.
#include "share/route.h"

#include "common/clock.h"
#include "core/ack.h"

#include <cstdio>
#include <cstring>

namespace {

void tell(const share_state &s, int who, int what, size_t count = 0)
{
	if (s.news != nullptr)
		s.news(who, what, count);
}

void enqueue(share_state &s, int c)
{
	share_client &k = s.clients[c];
	if (k.waiting || k.in.line == 0)
		return;
	k.waiting = true;
	s.queue[s.queued++] = c;
}

int dequeue(share_state &s)
{
	int c = s.queue[0];
	s.queued--;
	memmove(s.queue, s.queue + 1, static_cast<size_t>(s.queued) * sizeof s.queue[0]);
	return c;
}

void ask_release(share_state &s, int why)
{
	if (s.keyed && s.release_due == 0) {
		s.release_due = why;
		tell(s, SELF, why);
	}
}

// The effect of a line on the transmitter: its text is the line without
// its LF and one CR before it, as the encoder makes it.
ptt_effect effect_of(const char *line, size_t len)
{
	char text[COMMAND_TEXT_SIZE];
	len -= 1;
	if (len > 0 && line[len - 1] == '\r')
		len--;
	if (len >= sizeof text)
		return PTT_NONE;
	memcpy(text, line, len);
	text[len] = '\0';
	return ptt_effect_of(text);
}

// The next queued client, past the "ptt on" lines of release ptys whose
// programs have gone: sent, they would key the radio for nobody, only for
// the release that follows. Sets s.unheard for its line. Returns NOBODY
// when none is queued.
int next_client(share_state &s)
{
	while (s.queued > 0) {
		int c = dequeue(s);
		share_client &k = s.clients[c];
		// Whoever has opened the pty since is not the one who asked.
		s.unheard = !k.present || k.in.gone > 0;
		if (!s.unheard || !k.release || effect_of(k.in.bytes, k.in.line) != PTT_KEYS)
			return c;
		k.waiting = false;
		tell(s, c, KEYING_DROPPED);
		gather_done(k.in);
		enqueue(s, c);
	}
	return NOBODY;
}

// Ends the command text in line as zeduvar-share's own line, CR LF added;
// returns its length.
size_t end_line(char *line)
{
	size_t len = strlen(line);
	memcpy(line + len, "\r\n", 2);
	return len + 2;
}

void end_transaction(share_state &s, int how, int64_t now)
{
	int who = s.serving;
	bool own = s.keying_own;
	s.serving = NOBODY;
	s.keying_own = false;
	if (ptt_change_of(s.effect, s.wait.written, how == SENT_ACK) == PTT_RELEASED) {
		s.keyed = false;
		s.release_due = 0;
		// A release by command always goes through, whichever way it keyed.
		s.line_drop = s.line_up;
	}
	// An unanswered release is tried again once max_tx has passed anew.
	if (who == SELF && s.keyed)
		s.keyed_at = now;
	tell(s, who, how);
	if (who >= 0 && !own) {
		share_client &k = s.clients[who];
		k.waiting = false;
		gather_done(k.in);
		enqueue(s, who);
	}
}

// What the clock's end of a wait means for the line.
int sent_by_clock(ack_end end)
{
	return end == ACK_SILENT ? SENT_SILENCE : end == ACK_CAPPED ? SENT_DEADLINE : SENT_UNSENT;
}

} // namespace

void start_share(share_state &s, int count, const bool *release, int64_t max_tx_ns,
		 void (*news)(int who, int what, size_t count))
{
	s = {};
	s.count = count < CLIENTS_MAX ? count : CLIENTS_MAX;
	for (int c = 0; c < s.count; c++) {
		s.clients[c].release = release[c];
		// Nobody has it open yet, but nobody has left it either.
		s.clients[c].present = true;
		s.clients[c].in.news = news;
		s.clients[c].in.whose = c;
	}
	s.serving = NOBODY;
	s.keyed_by = NOBODY;
	s.key_due = NOBODY;
	s.max_tx_ns = max_tx_ns;
	s.silence_ms = SILENCE_MS;
	s.cap_ms = DEADLINE_MS;
	s.news = news;
	snprintf(s.own, COMMAND_TEXT_SIZE, "%s", ptt_release_text());
	s.own_len = end_line(s.own);
	encode_ptt(1, s.own_on);
	s.own_on_len = end_line(s.own_on);
}

size_t client_room(const share_state &s, int c)
{
	return gather_room(s.clients[c].in);
}

void take_client(share_state &s, int c, const char *bytes, size_t n)
{
	share_client &k = s.clients[c];
	// Bytes after a whole line wait behind it, unread, until it is served.
	gather_add(k.in, bytes, n);
	if (k.behind)
		k.in.gone = k.in.len;
	enqueue(s, c);
}

void client_came(share_state &s, int c)
{
	s.clients[c].present = true;
}

void set_release(share_state &s, int c, bool release)
{
	s.clients[c].release = release;
}

bool client_idle(const share_state &s, int c)
{
	const share_client &k = s.clients[c];
	return k.in.len == 0 && !k.waiting && s.serving != c;
}

void client_left(share_state &s, int c)
{
	share_client &k = s.clients[c];
	k.present = false;
	k.behind = true;
	k.in.gone = k.in.len;
	if (s.serving == c)
		s.unheard = true;
	if (k.release && s.keyed_by == c)
		ask_release(s, RELEASE_LEFT);
}

void client_drained(share_state &s, int c, bool more)
{
	share_client &k = s.clients[c];
	k.behind = more;
	size_t cut = gather_cut(k.in);
	if (cut > 0)
		tell(s, c, TAIL_DROPPED, cut);
}

bool line_raised(share_state &s, int c)
{
	bool other_keyed = s.keyed && s.keyed_by != c;
	bool other_keying =
		(s.key_due != NOBODY && s.key_due != c) || (s.keying_own && s.serving != c);
	if (s.stopping || other_keyed || other_keying)
		return false;
	// Raised again while the release of its fall is on the way: keyed
	// again once that is done.
	bool releasing = s.serving == SELF || s.release_due != 0;
	if ((!s.keyed || releasing) && !(s.keying_own && s.serving == c))
		s.key_due = c;
	return true;
}

bool line_lowered(share_state &s, int c)
{
	bool dropped = s.key_due == c;
	if (dropped)
		s.key_due = NOBODY;
	// A release in flight is the answer already.
	if (s.serving == SELF)
		return dropped;
	// A keying in flight is released as soon as it has ended.
	if (s.keying_own && s.serving == c && !s.keyed) {
		s.keyed = true;
		s.keyed_by = c;
	}
	ask_release(s, RELEASE_LINE);
	return dropped || s.release_due != 0;
}

const char *next_line(share_state &s, int64_t now, size_t *len)
{
	if (s.serving != NOBODY)
		return nullptr;
	if (!s.keyed)
		s.release_due = 0;
	if (s.stopping && !s.released)
		ask_release(s, RELEASE_STOP);
	const char *line;
	int c;
	if (s.release_due != 0 && !(s.stopping && s.released) && !s.line_up) {
		s.release_due = 0;
		s.released = s.stopping;
		s.serving = SELF;
		s.unheard = false;
		line = s.own;
		*len = s.own_len;
	} else if (!s.stopping && s.key_due != NOBODY && !s.by_line) {
		s.serving = s.key_due;
		s.key_due = NOBODY;
		s.keying_own = true;
		s.unheard = true;
		line = s.own_on;
		*len = s.own_on_len;
	} else if (!s.stopping && (c = next_client(s)) != NOBODY) {
		s.serving = c;
		line = s.clients[c].in.bytes;
		*len = s.clients[c].in.line;
	} else {
		return nullptr;
	}
	s.wait = ack_start(now, s.silence_ms, s.cap_ms);
	s.effect = effect_of(line, *len);
	return line;
}

int port_line_step(share_state &s, int64_t now)
{
	if (!s.by_line)
		return 0;
	if (s.line_up && (s.release_due != 0 || s.line_drop || !s.keyed)) {
		s.line_up = s.line_drop = false;
		s.keyed = false;
		s.release_due = 0;
		s.released = s.stopping;
		return -1;
	}
	// A release by command in flight would undo the rise: it waits.
	if (s.key_due == NOBODY || s.stopping || s.serving == SELF)
		return 0;
	int c = s.key_due;
	s.key_due = NOBODY;
	// Keyed by a command of its own already: nothing to raise.
	if (s.keyed)
		return 0;
	s.keyed = s.line_up = true;
	s.keyed_by = c;
	s.keyed_at = now;
	return 1;
}

bool heard_by(const share_state &s, int c)
{
	return c >= 0 && !s.unheard;
}

void line_written(share_state &s, int64_t now)
{
	if (s.serving == NOBODY || s.wait.written)
		return;
	ack_written(s.wait, now);
	if (ptt_change_of(s.effect, true, false) == PTT_KEYED) {
		if (!s.keyed)
			s.keyed_at = now;
		s.keyed = true;
		s.keyed_by = s.serving;
		// Keyed by whatever line: a keying still asked for by a client's
		// line has nothing to do, or would take the transmitter over.
		s.key_due = NOBODY;
		// Keyed by a line whose client has gone: nobody is left to let go.
		if (s.serving >= 0 && s.clients[s.serving].release && s.unheard && !s.keying_own)
			ask_release(s, RELEASE_LEFT);
	}
	if (s.hurried)
		end_transaction(s, SENT_CUT, now);
}

int reply_byte(share_state &s, unsigned char byte, int64_t now)
{
	int who = s.serving;
	if (who == NOBODY)
		return NOBODY;
	if (ack_byte(s.wait, byte, now) == ACK_ACKED)
		end_transaction(s, SENT_ACK, now);
	return who;
}

void route_tick(share_state &s, int64_t now)
{
	if (s.serving != NOBODY) {
		ack_end end = ack_clock(s.wait, now);
		if (end != ACK_PENDING)
			end_transaction(s, sent_by_clock(end), now);
	}
	// A release in flight is the answer to the limit already.
	if (s.keyed && s.max_tx_ns > 0 && s.serving != SELF && now >= s.keyed_at + s.max_tx_ns)
		ask_release(s, RELEASE_MAX_TX);
}

int64_t next_due(const share_state &s)
{
	int64_t due = INT64_MAX;
	if (s.serving != NOBODY) {
		due = ack_due(s.wait);
	}
	if (s.keyed && s.max_tx_ns > 0 && s.release_due == 0 && s.serving != SELF &&
	    s.keyed_at + s.max_tx_ns < due)
		due = s.keyed_at + s.max_tx_ns;
	return due;
}

void stop_share(share_state &s, int64_t now)
{
	if (!s.stopping) {
		s.stopping = true;
		return;
	}
	s.hurried = true;
	// Only a release still being written is waited for.
	if (s.serving != NOBODY && (s.serving != SELF || s.wait.written))
		end_transaction(s, SENT_CUT, now);
}

bool share_finished(const share_state &s)
{
	return s.stopping && s.serving == NOBODY && (!s.keyed || s.released);
}
