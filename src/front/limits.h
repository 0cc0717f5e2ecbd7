// SPDX-License-Identifier: MIT
// A slow link's limits: the silence that ends a reply and the cap on an
// exchange, set by the station where its link to the radio is slower
// than a serial line (exchange.h's silence_ms and cap_ms), within the
// bounds of core/limits.h.
#pragma once

#include "front/options.h"

// Sets silence_ms and cap_ms from o's silence and cap, in seconds, each
// where it is given (by its option or its variable). Returns 0, or -1
// after the message for a value that is no number of seconds within the
// bounds, which ends the run with STATUS_USAGE before the port is touched.
int read_link_limits(const run_options &o);
