// SPDX-License-Identifier: MIT
// TCP for the tests: a free port on the loopback address, and a client of
// one.
#pragma once

// A port on 127.0.0.1 that nothing listens on now, or -1.
int free_tcp_port();

// A socket that listens on a free port of 127.0.0.1, with *port that
// port; -1 when none can be had.
int listen_loopback(int *port);

// Connects to 127.0.0.1:port, trying again until timeout_s has passed, as
// given, for a server that is still starting. Returns the descriptor, or
// -1.
int connect_to(int port, double timeout_s);
