// SPDX-License-Identifier: MIT
// The serving loop's side of the --tty clients: what their devices ask of
// the route, as hooks (cuse.h).
#pragma once

#include "share/cuse.h"

// The hooks that tie the devices to the route being served, with made
// for the nodes' rights.
tty_hooks route_hooks(void (*made)(int who, const char *node));
