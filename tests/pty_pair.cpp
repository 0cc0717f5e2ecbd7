#include "pty_pair.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

bool open_pty_pair(pty_pair &p)
{
	p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	if (p.master < 0)
		return false;
	char name[128];
	if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 ||
	    ptsname_r(p.master, name, sizeof name) != 0) {
		close_pty_pair(p);
		return false;
	}
	p.path = name;
	p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (p.slave < 0) {
		close_pty_pair(p);
		return false;
	}
	return true;
}

void close_pty_pair(pty_pair &p)
{
	if (p.master >= 0)
		close(p.master);
	if (p.slave >= 0)
		close(p.slave);
	p.master = p.slave = -1;
}

bool wait_input(const pty_pair &p, int n)
{
	for (int i = 0; i < 1000; i++) {
		int queued = 0;
		if (ioctl(p.slave, FIONREAD, &queued) == 0 && queued == n)
			return true;
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
	return false;
}
