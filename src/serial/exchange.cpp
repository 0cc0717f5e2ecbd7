// SPDX-License-Identifier: MIT
// Command exchange.
#include "serial/exchange.h"

#include "common/clock.h"
#include "core/ack.h"
#include "serial/port.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int silence_ms = SILENCE_MS;
int cap_ms = DEADLINE_MS;

namespace {

// How the writes of a command went.
enum sent { SENT, FAILED, STALLED };

// Writes all of bytes, going on after a signal or a short write, so the
// transceiver never sees half a command. STALLED when the line takes
// nothing more before the wait w ends it unsent (output stopped, or a far
// end that does not read); FAILED on an error, which is not reported, as
// the reply wait tells the outcome.
sent put_bytes(const port &p, const char *bytes, size_t len, const ack_wait &w,
	       const exchange_hooks &hooks)
{
	while (len > 0) {
		ssize_t n = p.kind->write(p.fd, bytes, len);
		if (n > 0 && hooks.wrote != nullptr)
			hooks.wrote(bytes, static_cast<size_t>(n));
		if (n > 0) {
			bytes += n;
			len -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN)
			return FAILED;
		// ppoll sleeps until the rule's next limit; the rule, not the
		// timeout, says whether the line has taken too long.
		struct timespec ts = left_until(ack_due(w));
		struct pollfd out = {p.fd, POLLOUT, 0};
		int ready = ppoll(&out, 1, &ts, nullptr);
		if (ready == 0 && ack_clock(w, now_ns()) != ACK_PENDING)
			return STALLED;
		if (ready < 0 && errno != EINTR)
			return FAILED;
	}
	return SENT;
}

// The port blocks for the reads, but not for the writes: a blocking write
// to a stopped line would outlast any cap. Text and CR LF go in one write
// where they fit, so that a busy machine puts no pause between them on the
// wire, where a radio may take one for the end of the command.
sent send_text(const port &p, const char *text, const ack_wait &w, const exchange_hooks &hooks)
{
	int flags = fcntl(p.fd, F_GETFL);
	if (flags != -1)
		fcntl(p.fd, F_SETFL, flags | O_NONBLOCK);
	// Copied by hand: a first call of memcpy would cost a dynamically
	// linked run more than the copy.
	char framed[1024];
	size_t len = 0;
	for (; len < sizeof framed - 2 && text[len] != '\0'; len++)
		framed[len] = text[len];
	sent s;
	if (text[len] == '\0') {
		framed[len] = '\r';
		framed[len + 1] = '\n';
		s = put_bytes(p, framed, len + 2, w, hooks);
	} else {
		s = put_bytes(p, text, strlen(text), w, hooks);
		if (s == SENT)
			s = put_bytes(p, "\r\n", 2, w, hooks);
	}
	if (flags != -1)
		fcntl(p.fd, F_SETFL, flags);
	return s;
}

// The outcome of a wait that saw no ACK.
int no_ack(sent s)
{
	return s == SENT ? EXCHANGE_NO_ACK : EXCHANGE_UNSENT;
}

} // namespace

int exchange_command(const char *text, const port &p, const exchange_hooks &hooks)
{
	if (hooks.cut != nullptr)
		*hooks.cut = -1;
	// What came since the command before was written may be its answer.
	if (hooks.owed < 0 && p.kind->discard_input(p.fd) != 0) {
		port_fault f;
		f.what = PORT_INPUT_KEPT;
		f.err = errno;
		hand_up(hooks.fault, f);
	}
	ack_wait w = ack_start(hooks.since_ns != 0 ? hooks.since_ns : now_ns(), silence_ms, cap_ms);
	if (hooks.owed >= 0)
		ack_owe(w, hooks.owed);
	sent s = send_text(p, text, w, hooks);
	if (s == STALLED) {
		// Nothing waits on the close for bytes the line never took.
		p.kind->discard_output(p.fd);
		return EXCHANGE_UNSENT;
	}
	ack_written(w, now_ns());

	// Every read follows a ppoll that sleeps until the rule's next limit,
	// on a tty and on anything else, so the wait never spins and never
	// oversleeps; only the rule says whether the limit has ended it.
	for (;;) {
		if (ack_clock(w, now_ns()) != ACK_PENDING)
			return no_ack(s);
		struct timespec ts = left_until(ack_due(w));
		struct pollfd in[2] = {{p.fd, POLLIN, 0}, {hooks.stop_fd, POLLIN, 0}};
		int ready = ppoll(in, 2, &ts, nullptr);
		if (ready == 0)
			continue;
		if (in[1].revents != 0) {
			if (hooks.cut != nullptr && s == SENT)
				*hooks.cut = w.matched;
			return no_ack(s);
		}
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return no_ack(s);
		}
		unsigned char byte;
		ssize_t n = p.kind->read(p.fd, &byte, 1);
		if (n == 0)
			return no_ack(s);
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return no_ack(s);
		}
		if (hooks.byte_read != nullptr)
			hooks.byte_read(byte);
		if (ack_byte(w, byte, now_ns()) == ACK_ACKED)
			return EXCHANGE_ACK;
	}
}

const char *outcome_words(int outcome)
{
	return outcome == EXCHANGE_ACK      ? "sent, acknowledged"
	       : outcome == EXCHANGE_NO_ACK ? "sent, not acknowledged"
					    : "not sent: the line did not take it";
}
