// SPDX-License-Identifier: MIT
#include "sim/pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int open_pty(int *master, int *slave, char *path, size_t cap)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (m < 0)
		return -1;
	if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, path, cap) == 0) {
		int s = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (s >= 0) {
			*master = m;
			*slave = s;
			return 0;
		}
	}
	int saved = errno;
	close(m);
	errno = saved;
	return -1;
}
