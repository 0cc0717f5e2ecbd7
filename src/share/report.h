// SPDX-License-Identifier: MIT
// zeduvar-share's words for what the rooms below it hand up: they print
// nothing, and zeduvar-share says here what happened, on stderr.
#pragma once

#include "serial/fault.h"
#include "serial/guard.h"

// Says f in the words the tool has always written (fault_words).
void say_fault(const port_fault &f);

// What the guardian hands zeduvar-share: its failures, and how the release
// went ("zeduvar-share (guardian): the run ended keyed: ptt off ...").
extern const guard_hooks share_guard_hooks;
