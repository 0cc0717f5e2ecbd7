// SPDX-License-Identifier: MIT
// The I/O of the clients' ptys in the serving loop: what to poll them for,
// reading what their programs wrote, seeing who comes and goes, and
// putting a pty back for the next program. What it sees goes to life.h.
#pragma once

#include "share/life.h"
#include "share/route.h"

#include <cstddef>
#include <poll.h>

struct share_run;

// What to poll for pty client i, in two pollfds (fd -1 for neither): the
// pty it is read from, and while what gone programs left is read first,
// the pty at its link for its hang-up alone. A hung-up master is always
// readable, so it is polled only while it has something to read and
// there is room for it.
void pty_polls(const share_run &run, const share_state &route, int i, struct pollfd *two);

// Acts on what poll said of pty client i's two: reads what its program
// wrote, or sees it gone, reads what it left and puts its pty back for
// the next.
void read_pty(const share_run &run, share_state &route, int i, const struct pollfd *two);

// Reads the watches' news of opens: a pty read to the end is polled
// again once someone opens it.
void read_opens(const share_run &run, share_state &route);

// Writes an answer to the pty, its echo turned off first. Returns false
// when the pty did not take all of it.
bool pty_deliver(client_pty &c, const char *bytes, size_t n);
