// SPDX-License-Identifier: MIT
// The clock the serial line's limits are counted on: monotonic, so that a
// change of the wall clock never stretches or cuts a wait.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int64_t NS_PER_MS = 1000000;

// Monotonic time in nanoseconds.
inline int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
