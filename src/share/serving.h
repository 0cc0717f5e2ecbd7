// SPDX-License-Identifier: MIT
// What the parts of the serving loop share: the run being served and its
// transactions, one of each per process.
#pragma once

#include "share/route.h"
#include "share/serve.h"

extern const share_run *the_run;
extern share_state the_route;
