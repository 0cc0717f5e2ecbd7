// SPDX-License-Identifier: MIT
// Taking the port.
#include "serial/take.h"

#include "common/stops.h"

#include <cerrno>

namespace {

void tell(const take_hooks &hooks, const char *what)
{
	if (hooks.note != nullptr)
		hooks.note(what);
}

} // namespace

int take_port(const char *text, const modem_plan &plan, const take_hooks &hooks, port *p,
	      port_fault *why)
{
	const port_kind *kind = kind_of_port(text);
	port_request req;
	req.plan = plan;
	req.stop_fd = hooks.stop_fd;
	int fd = kind->open(text, req, why);
	if (fd < 0)
		return -1;
	*p = {kind, fd};
	if (hooks.opened != nullptr)
		hooks.opened(*p);
	hold_job_stops();
	tell(hooks, "open, flock and lock files held");
	modem_outcome modem = kind->set_modem(fd, plan);
	if (modem == MODEM_NONE_ON_PTY)
		tell(hooks, "a pty: no modem lines to set");
	else if (modem == MODEM_SET || modem == MODEM_SET_BUT_HUPCL)
		tell(hooks, "modem lines set");
	if (modem == MODEM_FAILED || modem == MODEM_SET_BUT_HUPCL) {
		port_fault f;
		f.what = modem == MODEM_FAILED ? PORT_MODEM_UNSET : PORT_HUPCL_IGNORED;
		f.err = errno;
		f.port = text;
		hand_up(hooks.fault, f);
	}
	// Kept on purpose: a set-up that fails is reported and the run goes on,
	// as /dev/null and odd devices have always carried the command.
	if (kind->set_up(fd, hooks.fault) == 0)
		tell(hooks, kind->set_up_words);
	return 0;
}
