// SPDX-License-Identifier: MIT
// The --tty clients' hooks into the route.
#include "share/ttys.h"

#include "share/answer.h"
#include "share/life.h"
#include "share/serve.h"

namespace {

// The devices call back from inside their sessions, which know nothing of
// the run.
const share_run *bound_run;
share_state *bound_route;

// Before the run is served (a program quick to open a device as it is
// made), a client is as the route starts it: there, and keying nothing.
size_t room(int who)
{
	return bound_route != nullptr ? client_room(*bound_route, who) : 0;
}

void take(int who, const char *bytes, size_t n)
{
	if (bound_route != nullptr)
		life_bytes(*bound_route, who, bytes, n);
}

void came(int who)
{
	if (bound_route != nullptr)
		life_open(*bound_run, *bound_route, who);
}

// A device holds nothing its program wrote that the route has not taken.
void left(int who)
{
	if (bound_route == nullptr)
		return;
	life_hangup(*bound_run, *bound_route, who);
	life_drained(*bound_route, who);
}

bool raised(int who)
{
	return bound_route != nullptr && line_raised(*bound_route, who);
}

bool lowered(int who)
{
	return bound_route != nullptr && line_lowered(*bound_route, who);
}

void tell(int who, const char *text)
{
	if (bound_run != nullptr)
		note(*bound_run, who, text);
}

} // namespace

tty_hooks route_hooks(void (*made)(int who, const char *node))
{
	return {room, take, came, left, raised, lowered, tell, made};
}

void bind_ttys(const share_run &run, share_state &route)
{
	bound_run = &run;
	bound_route = &route;
}
