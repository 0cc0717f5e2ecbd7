// SPDX-License-Identifier: MIT
// Serving the transceiver over TCP, as a serial-to-network server would.
#pragma once

#include <cstddef>

// Listens on "HOST:PORT" ("[ADDR]:PORT" for IPv6; PORT 0 picks a free one).
// Writes the address actually bound, in the same form, to bound (cap
// bytes). Returns the listening descriptor, or -1 after a message on stderr.
int listen_tcp(const char *host_port, char *bound, size_t cap);

// Waits for the next connection. Returns its descriptor, or -1 when done,
// asked each time wake_fd becomes readable, said to stop first.
int accept_link(int listen_fd, int wake_fd, bool (*done)());
