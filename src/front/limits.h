// SPDX-License-Identifier: MIT
// A slow link's limits: the silence that ends a reply and the cap on an
// exchange, set by the station where its link to the radio is slower
// than a serial line (exchange.h's silence_ms and cap_ms).
#pragma once

// The bounds a station may set, in milliseconds.
inline constexpr int SILENCE_MIN_MS = 50;
inline constexpr int SILENCE_MAX_MS = 10000;
inline constexpr int CAP_MIN_MS = 1000;
inline constexpr int CAP_MAX_MS = 60000;

// Reads silence and cap, in seconds, into silence_ms and cap_ms: each
// given (--silence, --cap) when not nullptr, else from TARV_SILENCE and
// TARV_CAP when set, else left as it is. Returns 0, or -1 after the
// message for a value that is no number of seconds within the bounds,
// which ends the run with STATUS_USAGE before the port is touched.
int read_link_limits(const char *silence, const char *cap);
