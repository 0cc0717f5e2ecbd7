// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include "sim/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

// Opens and closes a pty pair for a test, and polls the slave's input queue without consuming it.
bool open_pty_pair(pty_pair &p)
{
	char name[128];
	if (open_pty(&p.master, &p.slave, name, sizeof name) != 0)
		return false;
	fcntl(p.master, F_SETFL, O_NONBLOCK);
	p.path = name;
	return true;
}

void close_pty_pair(pty_pair &p)
{
	if (p.master >= 0)
		close(p.master);
	if (p.slave >= 0)
		close(p.slave);
	// Makes a second close do nothing.
	p.master = p.slave = -1;
}

bool wait_input(const pty_pair &p, int n)
{
	for (int i = 0; i < 1000; i++) {
		int queued = 0;
		// More than n bytes is no match either: unless something reads the excess, the loop runs
		// out.
		if (ioctl(p.slave, FIONREAD, &queued) == 0 && queued == n)
			return true;
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
	return false;
}
