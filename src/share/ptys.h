// SPDX-License-Identifier: MIT
// The serving loop's side of the clients' ptys: what to poll them for,
// what they wrote, and who comes and goes.
#pragma once

// What to poll for client i, and on which master (*fd), or -1 not to poll
// it: a hung-up master is always readable, so it is polled only while it
// has something to read and there is room for it.
short client_events(int i, int *fd);

// Acts on what poll said of client i's master: reads what it wrote, or
// tells route.h that its client has left or is read to the end, and puts
// its pty back for the next.
void read_client(int i, short revents);

// Reads the watches' news of opens: a pty read to the end is polled
// again once someone opens it.
void read_opens();
