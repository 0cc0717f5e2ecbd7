// SPDX-License-Identifier: MIT
// The serving loop's side of the --tty clients: what their devices ask of
// the route, as hooks (cuse.h), each a step of the client's life (life.h).
#pragma once

#include "share/cuse.h"
#include "share/route.h"

struct share_run;

// The hooks, with made for the nodes' rights.
tty_hooks route_hooks(void (*made)(int who, const char *node));

// The run and route the hooks act on from now on, while it is served.
void bind_ttys(const share_run &run, share_state &route);
