// Playing a sequence, and never leaving the transmitter keyed.
#include "front/play.h"

#include "front/encode.h"
#include "front/run.h"
#include "serial/exchange.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// Sleeps ms, or less when a stop signal comes.
void pause_ms(int ms)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += ms / 1000;
	until.tv_nsec += (ms % 1000) * 1000000L;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	while (stop_signal == 0 &&
	       clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
		;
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
