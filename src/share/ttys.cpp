// SPDX-License-Identifier: MIT
// The --tty clients' hooks into the route.
#include "share/ttys.h"

#include "share/answer.h"
#include "share/serving.h"

namespace {

size_t room(int who)
{
	return client_room(the_route, who);
}

void take(int who, const char *bytes, size_t n)
{
	take_client(the_route, who, bytes, n);
}

void came(int who)
{
	client_came(the_route, who);
}

// A device holds nothing its program wrote that the route has not taken.
void left(int who)
{
	client_left(the_route, who);
	client_drained(the_route, who);
}

bool raised(int who)
{
	return line_raised(the_route, who);
}

bool lowered(int who)
{
	return line_lowered(the_route, who);
}

} // namespace

tty_hooks route_hooks(void (*made)(int who, const char *node))
{
	return {room, take, came, left, raised, lowered, note, made};
}
