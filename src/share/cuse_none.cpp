// SPDX-License-Identifier: MIT
// zeduvar-share built without CUSE (-DZEDUVAR_CUSE=OFF): --tty says so.
#include "share/cuse.h"

#include "common/out.h"

#include <cstdint>

// Answers as if there were no devices: an empty wish list succeeds, so a run without --tty goes
// on, while one wish or more fails with *usage set, naming the first.
int make_ttys(const tty_wish *wishes, int count, int, int64_t, const tty_hooks &, bool *usage)
{
	*usage = true;
	if (count == 0)
		return 0;
	say("zeduvar-share: --tty %s: this zeduvar-share was built without CUSE: give the "
	    "program a --pty\n",
	    wishes[0].name);
	return -1;
}

const char *tty_path(int)
{
	return "-";
}

int tty_polls(struct pollfd *)
{
	return 0;
}

bool serve_ttys(const struct pollfd *, int64_t)
{
	return false;
}

bool tty_give(int, const char *, size_t)
{
	return true;
}

int64_t tty_tick(int64_t)
{
	// No deadline, so this never shortens a wait.
	return INT64_MAX;
}

void remove_ttys() {}
