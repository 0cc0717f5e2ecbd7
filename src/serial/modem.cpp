// SPDX-License-Identifier: MIT
// Modem lines.
#include "serial/modem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace {

// Turns a comma list of words into a plan of line bits and a hang-up setting, then carries that
// plan out on an open terminal. The parser looks each word up in a table and builds the plan in a
// copy, so a bad word changes nothing. Applying it goes through termios for the hang-up and
// through ioctl for the lines, and set_up_modem sorts the result into an outcome by errno.
struct modem_item {
	const char *name;
	int line;  // TIOCM_* bit, or 0 for the hang-up on close
	bool high; // raise the line, or set the hang-up
};

const modem_item modem_items[] = {
	{"dtr", TIOCM_DTR, true},   {"-dtr", TIOCM_DTR, false}, {"rts", TIOCM_RTS, true},
	{"-rts", TIOCM_RTS, false}, {"hupcl", 0, true},         {"-hupcl", 0, false},
};

// The lengths must agree first, since item runs on past its comma and "dt" would otherwise match
// "dtr". An empty item, as in "dtr,,rts" or after a trailing comma, matches nothing and so counts
// as unknown.
const modem_item *find_item(const char *item, size_t len)
{
	for (const modem_item &i : modem_items)
		if (strlen(i.name) == len && strncasecmp(i.name, item, len) == 0)
			return &i;
	return nullptr;
}

} // namespace

int parse_modem_plan(const char *text, modem_plan *plan, const char **bad)
{
	if (*text == '\0')
		return 0;
	modem_plan p = *plan;
	for (const char *at = text;; at++) {
		size_t len = strcspn(at, ",");
		const modem_item *item = find_item(at, len);
		if (item == nullptr) {
			*bad = at;
			return -1;
		}
		if (item->line == 0) {
			p.hupcl = item->high ? 1 : 0;
		} else if (item->high) {
			// Setting a bit in one mask clears it in the other, so the last word wins: "dtr,-dtr"
			// leaves DTR in drop alone.
			p.raise |= item->line;
			p.drop &= ~item->line;
		} else {
			p.drop |= item->line;
			p.raise &= ~item->line;
		}
		// Stops on the comma or the NUL; the loop's own at++ then steps over the comma.
		at += len;
		if (*at == '\0')
			break;
	}
	*plan = p;
	return 0;
}

int read_station_modem(const char *given, modem_plan *plan, modem_typo *typo)
{
	typo->source = given != nullptr ? "-l" : "TARV_LINES";
	const char *text = given != nullptr ? given : getenv("TARV_LINES");
	if (text == nullptr || parse_modem_plan(text, plan, &typo->item) == 0)
		return 0;
	return -1;
}

size_t modem_typo_words(const modem_typo &typo, char *text, size_t size)
{
	int n = snprintf(text, size,
			 "%s: unknown item \"%.*s\" (dtr, -dtr, rts, -rts, hupcl, -hupcl)\n",
			 typo.source, static_cast<int>(strcspn(typo.item, ",")), typo.item);
	return n < 0 ? 0 : static_cast<size_t>(n);
}

bool modem_plan_empty(const modem_plan &plan)
{
	return plan.raise == 0 && plan.drop == 0 && plan.hupcl == -1;
}

int set_modem_lines(int fd, const modem_plan &plan)
{
	int failure = 0;
	if (plan.hupcl != -1) {
		struct termios t;
		if (tcgetattr(fd, &t) != 0) {
			failure = errno;
		} else {
			if (plan.hupcl != 0)
				t.c_cflag |= HUPCL;
			else
				t.c_cflag &= ~HUPCL;
			if (tcsetattr(fd, TCSANOW, &t) != 0)
				failure = errno;
		}
	}
	// failure is tested last, so the ioctl is tried even after an earlier error, yet the first
	// errno is the one kept.
	if (plan.raise != 0 && ioctl(fd, TIOCMBIS, &plan.raise) != 0 && failure == 0)
		failure = errno;
	if (plan.drop != 0 && ioctl(fd, TIOCMBIC, &plan.drop) != 0 && failure == 0)
		failure = errno;
	if (failure == 0)
		return 0;
	errno = failure;
	return -1;
}

bool is_pseudo_terminal(int fd)
{
	// The kernel's majors for the slaves of /dev/ptmx.
	constexpr unsigned PTY_SLAVE_FIRST = 136, PTY_SLAVE_LAST = 143;
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= PTY_SLAVE_FIRST &&
	       major(st.st_rdev) <= PTY_SLAVE_LAST;
}

modem_outcome set_up_modem(int fd, const modem_plan &plan)
{
	if (modem_plan_empty(plan))
		return MODEM_UNASKED;
	if (set_modem_lines(fd, plan) == 0)
		return MODEM_SET;
	// Saved because the fstat in is_pseudo_terminal may overwrite errno.
	int err = errno;
	// A pty has no modem lines to set, and everyone knows it.
	if (err == ENOTTY && is_pseudo_terminal(fd))
		return MODEM_NONE_ON_PTY;
	errno = err;
	return MODEM_FAILED;
}
