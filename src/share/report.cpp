// SPDX-License-Identifier: MIT
// zeduvar-share's words for what the rooms below it hand up.
#include "share/report.h"

#include "common/out.h"
#include "serial/exchange.h"

namespace {

void say_release(int outcome)
{
	say("zeduvar-share (guardian): the run ended keyed: ptt off %s\n", outcome_words(outcome));
}

} // namespace

void say_fault(const port_fault &f)
{
	char text[512 + 4096];
	if (fault_words(f, text, sizeof text) > 0)
		say("%s", text);
}

const guard_hooks share_guard_hooks = {say_fault, say_release};
