// SPDX-License-Identifier: MIT
// The tool's words for what the rooms below it hand up: they print
// nothing, and the run says here what happened, on stderr.
#pragma once

#include "serial/fault.h"
#include "serial/guard.h"
#include "serial/modem.h"

// Says f in the words the tool has always written (fault_words).
void say_fault(const port_fault &f);

// "NAME: SOURCE: unknown item ..." for the station's modem plan.
void say_modem_typo(const modem_typo &typo);

// What the guardian hands the run: its failures, and how the release went
// ("NAME (guardian): the run ended keyed: ptt off ...").
extern const guard_hooks run_guard_hooks;
