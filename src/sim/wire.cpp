// SPDX-License-Identifier: MIT
// The simulated line's clock.
#include "sim/wire.h"

#include <cerrno>
#include <ctime>

void sleep_until(int64_t ns)
{
	struct timespec ts = span(ns);
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
		;
}
