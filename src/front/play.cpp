// SPDX-License-Identifier: MIT
// Playing a sequence, and never leaving the transmitter keyed.
#include "front/play.h"

#include "front/encode.h"
#include "front/exit.h"
#include "serial/exchange.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

const char PTT_ON[] = "AL~RW_PTT01";
const char PTT_OFF[] = "AL~RW_PTT00";

volatile sig_atomic_t stop_signal;

void on_stop(int sig)
{
	if (stop_signal != 0)
		_exit(STATUS_FAILED);
	stop_signal = sig;
}

// Sleeps ms, or less when a stop signal comes. The signals are blocked
// between the look at the flag and the sleep, so one that comes just then
// still cuts the sleep short.
void pause_ms(int ms)
{
	sigset_t stops, open;
	sigemptyset(&stops);
	sigaddset(&stops, SIGINT);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGHUP);
	sigprocmask(SIG_BLOCK, &stops, &open);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long end = now.tv_sec * 1000000000LL + now.tv_nsec + ms * 1000000LL;
	while (stop_signal == 0) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long long left = end - (now.tv_sec * 1000000000LL + now.tv_nsec);
		if (left <= 0)
			break;
		struct timespec ts = {static_cast<time_t>(left / 1000000000LL),
				      static_cast<long>(left % 1000000000LL)};
		ppoll(nullptr, 0, &ts, &open);
	}
	sigprocmask(SIG_SETMASK, &open, nullptr);
}

} // namespace

void catch_stops()
{
	struct sigaction sa {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: a pause must see the signal at once.
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
}

int play_sequence(const char *name, const sequence_step *steps, size_t count)
{
	char text[COMMAND_TEXT_SIZE];
	bool keyed = false;
	int status = STATUS_OK;
	for (size_t i = 0; i < count && status == STATUS_OK; i++) {
		const sequence_step &s = steps[i];
		if (stop_signal != 0) {
			fprintf(stderr, "%s:%zu: stopped by signal %d\n", name, s.line,
				static_cast<int>(stop_signal));
			status = STATUS_FAILED;
			break;
		}
		if (s.word == nullptr) {
			pause_ms(s.wait_ms);
			continue;
		}
		encode_command(s.word, s.param, text);
		if (exchange_command(text, port_fd) != 0) {
			fprintf(stderr, "%s:%zu: not acknowledged\n", name, s.line);
			status = STATUS_FAILED;
		} else if (strcmp(text, PTT_ON) == 0) {
			keyed = true;
		} else if (strcmp(text, PTT_OFF) == 0) {
			keyed = false;
		}
	}
	if (keyed && status != STATUS_OK) {
		bool off = exchange_command(PTT_OFF, port_fd) == 0;
		fprintf(stderr, "%s: the sequence did not finish: ptt off sent, %s\n", name,
			off ? "acknowledged" : "not acknowledged");
	}
	return status;
}
