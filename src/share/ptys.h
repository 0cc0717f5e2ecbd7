// SPDX-License-Identifier: MIT
// The serving loop's side of the clients' ptys: what to poll them for,
// what they wrote, and who comes and goes.
#pragma once

#include <poll.h>

// What to poll for client i, in two pollfds (fd -1 for neither): the pty
// it is read from, and while what gone programs left is read first, the
// pty at its link for its hang-up alone. A hung-up master is always
// readable, so it is polled only while it has something to read and
// there is room for it.
void client_polls(int i, struct pollfd *two);

// Acts on what poll said of client i's two: reads what its program wrote,
// or sees it gone, reads what it left and puts its pty back for the next.
void read_client(int i, const struct pollfd *two);

// Reads the watches' news of opens: a pty read to the end is polled
// again once someone opens it.
void read_opens();
