// SPDX-License-Identifier: MIT
// Taking the port.
#include "serial/take.h"

#include "common/stops.h"
#include "serial/line.h"
#include "serial/port.h"

#include <termios.h>

namespace {

void tell(const take_hooks &hooks, const char *what)
{
	if (hooks.note != nullptr)
		hooks.note(what);
}

} // namespace

int take_port(const char *path, const modem_plan &plan, const take_hooks &hooks)
{
	int fd = open_port(path, plan, hooks.stop_fd);
	if (fd < 0)
		return fd;
	if (hooks.opened != nullptr)
		hooks.opened(fd);
	hold_job_stops();
	tell(hooks, "open, flock and lock files held");
	modem_outcome modem = set_up_modem(fd, path, plan);
	if (modem == MODEM_NONE_ON_PTY)
		tell(hooks, "a pty: no modem lines to set");
	else if (modem == MODEM_SET)
		tell(hooks, "modem lines set");
	// Kept on purpose: a line set-up that fails is reported and the run goes
	// on, as /dev/null and odd devices have always carried the command.
	int line = configure_line(fd, B9600, 0);
	set_read_timeout(fd, 0);
	if (line == 0)
		tell(hooks, "line set: 9600 8N1, raw, VMIN 0, VTIME 5");
	return fd;
}
