// SPDX-License-Identifier: MIT
// The simulated line's clock and the wire log.
#pragma once

#include "common/clock.h"
#include "common/out.h"
#include "common/wirelog.h"

#include <cstdint>

// Sleeps until ns on the monotonic clock.
void sleep_until(int64_t ns);
