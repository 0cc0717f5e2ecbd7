// SPDX-License-Identifier: MIT
// The transactions' log, and the answers to their clients.
#include "share/answer.h"

#include "common/clock.h"
#include "common/wirelog.h"
#include "core/ack.h"
#include "share/life.h"
#include "share/serve.h"

#include <cstdio>
#include <cstring>

namespace {

// The answer in flight, held for its log line; a longer one is logged in
// pieces.
char answer[LOG_PIECE];
// Counted apart from for_client_len: the log's copy and the client's copy are emptied at different
// moments.
size_t answer_len;
int64_t answer_at;
bool answer_lost; // its client did not take all of it

// Its bytes not yet handed to its client.
char for_client[512];
size_t for_client_len;

} // namespace

const char *name_of(const share_run &run, int who)
{
	// Clients are numbered from 0, so a negative who must not reach the array: it is SELF or
	// nobody.
	if (who >= 0)
		return run.clients[who].name;
	return who == SELF ? "zeduvar-share" : "-";
}

void note(const share_run &run, int who, const char *text)
{
	log_named(now_ns(), name_of(run, who), "--", text, strlen(text));
}

void note_news(const share_run &run, const share_state &route, int who, int what, size_t count)
{
	char text[256];
	switch (what) {
	case DROP_BEGUN:
		snprintf(text, sizeof text, "a line over %zu bytes: dropped up to its LF",
			 LINE_LIMIT);
		break;
	case DROP_ENDED:
		snprintf(text, sizeof text, "dropped a line of %zu bytes", count);
		break;
	case SENT_SILENCE:
		snprintf(text, sizeof text, "not acknowledged: %d ms of silence", route.silence_ms);
		break;
	// The cap is divided as a double and printed with %g: 1500 ms reads "1.5 s", 2000 ms reads "2
	// s".
	case SENT_DEADLINE:
		snprintf(text, sizeof text, "not acknowledged in %g s", route.cap_ms / 1000.0);
		break;
	case SENT_UNSENT:
		snprintf(text, sizeof text, "the port did not take the line in %g s",
			 route.cap_ms / 1000.0);
		break;
	case SENT_CUT:
		snprintf(text, sizeof text, "cut short by a second signal");
		break;
	case RELEASE_LEFT:
		// A path is cut to fit: the note is for a reader.
		if (route.keyed_by >= 0 && run.clients[route.keyed_by].kind == KIND_NET)
			snprintf(text, sizeof text, "%s gone while keyed by it (%s): ptt off",
				 name_of(run, route.keyed_by), run.clients[route.keyed_by].cause);
		else
			snprintf(text, sizeof text, "%.200s closed while keyed by it: ptt off",
				 name_of(run, route.keyed_by));
		break;
	// A whole-number division: a part of a second in the limit is not shown.
	case RELEASE_MAX_TX:
		snprintf(text, sizeof text, "keyed for %lld s: ptt off",
			 static_cast<long long>(run.max_tx_ns / NS_PER_S));
		break;
	case RELEASE_STOP:
		snprintf(text, sizeof text, "stopping while keyed: ptt off");
		break;
	case KEYING_DROPPED:
		snprintf(text, sizeof text, "gone: its \"ptt on\" not sent");
		break;
	case TAIL_DROPPED:
		snprintf(text, sizeof text, "gone: dropped %zu bytes of an unfinished line", count);
		break;
	// Other news gets no line: returning here keeps the unset text from being logged.
	default:
		return;
	}
	note(run, who, text);
}

void keep_answer(const share_run &run, const share_state &route, unsigned char byte, int64_t now)
{
	// Emptied before the byte is stored, not after, so a piece that is exactly full waits for the
	// next byte or for the closing log_answer.
	if (answer_len == sizeof answer)
		log_answer(run, route.serving);
	answer[answer_len++] = static_cast<char>(byte);
	answer_at = now;
	// hand_over zeroes the count even when nobody takes the bytes, so the store below stays in
	// bounds.
	if (for_client_len == sizeof for_client)
		hand_over(run, route, route.serving);
	for_client[for_client_len++] = static_cast<char>(byte);
}

void hand_over(const share_run &run, const share_state &route, int who)
{
	// The count is cleared before delivery is tried: bytes that fail to go out, or whose client is
	// not to hear them, are not offered again.
	size_t n = for_client_len;
	for_client_len = 0;
	if (n > 0 && heard_by(route, who) && !deliver(run.clients[who], for_client, n))
		answer_lost = true;
}

void log_answer(const share_run &run, int who)
{
	if (answer_len > 0)
		log_named(answer_at, name_of(run, who), "<-", answer, answer_len);
	answer_len = 0;
	// Tested apart from the length, so a loss is noted even when no bytes are left to log.
	if (answer_lost)
		note(run, who, "did not read its answer: bytes lost");
	answer_lost = false;
}
