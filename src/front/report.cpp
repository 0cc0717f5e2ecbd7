// SPDX-License-Identifier: MIT
// The tool's words for what the rooms below it hand up.
#include "front/report.h"

#include "common/out.h"
#include "front/run.h"
#include "serial/exchange.h"

namespace {

void say_release(int outcome)
{
	say("%s (guardian): the run ended keyed: ptt off %s\n", program_name,
	    outcome_words(outcome));
}

} // namespace

void say_fault(const port_fault &f)
{
	char text[512 + 4096];
	size_t n = fault_words(f, text, sizeof text);
	if (n > 0)
		say("%s", text);
}

void say_modem_typo(const modem_typo &typo)
{
	char text[256 + 4096];
	modem_typo_words(typo, text, sizeof text);
	say("%s: %s", program_name, text);
}

const guard_hooks run_guard_hooks = {say_fault, say_release};
