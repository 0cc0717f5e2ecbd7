// SPDX-License-Identifier: MIT
// Playing commands, and never leaving the transmitter keyed.
#include "front/play.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "core/encode.h"
#include "core/ptt.h"
#include "front/report.h"
#include "front/run.h"
#include "front/trace.h"
#include "front/wire.h"
#include "serial/exchange.h"
#include "serial/guard.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace {

int stop_fd = -1;
int stop_signal; // the first stop signal taken, 0 until one comes
bool keyed;
bool unguarded; // the last text was not sent: it keys, and no guardian started
int cut = -1;   // a stop cut the last wait short: the bytes of its ACK matched

// Takes a stop signal that has come, if any; true once one has.
bool stopped()
{
	if (stop_signal == 0) {
		stop_signal = next_stop(stop_fd);
		if (stop_signal != 0)
			wire_note("signal %s", signal_name(stop_signal));
	}
	return stop_signal != 0;
}

void note_byte(unsigned char byte)
{
	if (report_flags & TRACE_REPLY)
		trace_byte(byte);
	wire_read(byte);
}

// A run keys only with a guardian beside it: one that cannot be started,
// or told of the keying, cannot promise the release, and the text is not
// sent.
bool guarded()
{
	if (start_guard(run_port, ptt_release_text(), run_guard_hooks) != 0 || guard_keyed() != 0) {
		say("%s: can't start the guardian - %s\n", program_name, strerror(errno));
		return false;
	}
	wire_note("guardian on");
	return true;
}

// Sends one command text. Returns the exchange's outcome.
int send(const char *text)
{
	ptt_effect effect = ptt_effect_of(text);
	unguarded = effect == PTT_KEYS && !guarded();
	if (unguarded)
		return EXCHANGE_UNSENT;
	guard_waiting();
	int64_t since = port_taken_ns;
	port_taken_ns = 0;
	// The hooks take the answer owed, if any, before the exchange says
	// anew whether a stop cuts this one short.
	int outcome = exchange_command(
		text, run_port, {note_byte, stop_fd, wire_wrote, say_fault, since, cut, &cut});
	if (cut < 0)
		guard_answered();
	wire_flush();
	// The writes are never cut short: a text the line did not take whole
	// is unsent.
	ptt_change change =
		ptt_change_of(effect, outcome != EXCHANGE_UNSENT, outcome == EXCHANGE_ACK);
	if (change == PTT_KEYED)
		keyed = true;
	if (change == PTT_RELEASED) {
		keyed = false;
		guard_released();
	}
	return outcome;
}

// Sleeps ms, or less when a stop signal comes.
void pause_ms(int ms)
{
	int64_t end = now_ns() + ms * NS_PER_MS;
	for (;;) {
		int64_t left = end - now_ns();
		if (left <= 0)
			return;
		struct pollfd p = {stop_fd, POLLIN, 0};
		struct timespec ts = span(left);
		if (ppoll(&p, 1, &ts, nullptr) > 0)
			return;
	}
}

// A failure report of the run's own: shown when ERROR is.
bool reporting()
{
	return (report_flags & REPORT_ERROR) != 0;
}

// Ends a run that did not finish: a keyed transmitter is released, and the
// line says so whatever the report flags, since it tells of something the
// run did on its own. who is the sequence's name or the program's.
int end_unfinished(const char *who, const char *what)
{
	if (!keyed)
		return STATUS_FAILED;
	// The signal that stopped the run, and any that came with it, must not
	// cut short the wait for this answer; only one that comes later does.
	while (next_stop(stop_fd) != 0)
		;
	wire_note("releasing the transmitter");
	bool owed = cut >= 0;
	int outcome = send(ptt_release_text());
	// Owing an answer, a release that saw one ACK cannot tell whether it
	// was its own or the late one, and the transmitter may still be keyed;
	// one sent again, after that silence, owes nothing. Not when a further
	// signal cut its wait short: that one asks to be done.
	if (owed && outcome == EXCHANGE_NO_ACK && cut < 0) {
		wire_note("releasing again: the answer may have been to the command before");
		outcome = send(ptt_release_text());
	}
	say("%s: the %s did not finish: ptt off %s\n", who, what, outcome_words(outcome));
	return STATUS_FAILED;
}

} // namespace

int catch_stops()
{
	stop_fd = open_stops();
	// A run that holds its stops must not wait on a reader either, or a
	// stalled one would leave it deaf to them.
	hold_streams();
	return stop_fd < 0 ? -1 : 0;
}

void free_stops()
{
	close_stops(stop_fd);
	stop_fd = -1;
}

int stop_descriptor()
{
	return stop_fd;
}

int play_command(const char *text)
{
	bool failed = stopped() || send(text) != EXCHANGE_ACK;
	if (stopped() && reporting())
		say("%s: stopped by signal %s\n", program_name, signal_name(stop_signal));
	return failed || stopped() ? end_unfinished(program_name, "command") : STATUS_OK;
}

int play_sequence(const char *name, const sequence_step *steps, size_t count)
{
	if (stopped()) {
		if (reporting())
			say("%s: stopped by signal %s\n", name, signal_name(stop_signal));
		return STATUS_FAILED;
	}
	char text[COMMAND_TEXT_SIZE];
	for (size_t i = 0; i < count; i++) {
		const sequence_step &s = steps[i];
		int outcome = EXCHANGE_ACK;
		if (s.word == nullptr) {
			wire_note("wait %d ms", s.wait_ms);
			pause_ms(s.wait_ms);
		} else {
			encode_command(s.word, s.param, text);
			outcome = send(text);
		}
		// The step in hand is the one a signal cut short, or the last
		// one it let finish.
		if (stopped()) {
			if (reporting())
				say("%s:%zu: stopped by signal %s\n", name, s.line,
				    signal_name(stop_signal));
			return end_unfinished(name, "sequence");
		}
		if (outcome != EXCHANGE_ACK) {
			if (reporting())
				say("%s:%zu: %s\n", name, s.line,
				    outcome == EXCHANGE_NO_ACK ? "not acknowledged"
				    : unguarded ? "not sent: can't start the guardian"
						: "not sent: the line did not take it");
			return end_unfinished(name, "sequence");
		}
	}
	return STATUS_OK;
}
