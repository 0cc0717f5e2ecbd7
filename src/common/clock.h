// SPDX-License-Identifier: MIT
// The clock every limit is counted on: monotonic, so that a change of the
// wall clock never stretches or cuts a wait.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;

// Monotonic time in nanoseconds.
inline int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

// A span of ns nanoseconds (0 when negative), as ppoll and nanosleep take it.
inline struct timespec span(int64_t ns)
{
	if (ns < 0)
		ns = 0;
	return {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

// What is left until deadline, as a span.
inline struct timespec left_until(int64_t deadline)
{
	return span(deadline - now_ns());
}
