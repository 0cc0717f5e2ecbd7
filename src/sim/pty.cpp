// SPDX-License-Identifier: MIT
#include "sim/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The slave and the watch on its node that forget_exclusive works with.
int watched_slave = -1;
int watch_fd = -1;
char watched_path[128]; // the node's path, as /proc shows a descriptor of it

// Whether a process other than this one has the node open, as far as this
// one may look: /proc shows another user's descriptors to root alone. The
// links are read, not followed: a stat through one would wait on a hung
// file system that another process has a file open on.
bool open_elsewhere()
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return false;
	bool found = false;
	char me[16];
	snprintf(me, sizeof me, "%d", static_cast<int>(getpid()));
	for (struct dirent *p; !found && (p = readdir(proc)) != nullptr;) {
		if (p->d_name[0] < '1' || p->d_name[0] > '9' || strcmp(p->d_name, me) == 0)
			continue;
		char path[sizeof "/proc//fd" + sizeof p->d_name];
		snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
		DIR *fds = opendir(path);
		if (fds == nullptr)
			continue;
		for (struct dirent *f; !found && (f = readdir(fds)) != nullptr;) {
			char target[sizeof watched_path];
			ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target);
			found = n > 0 && static_cast<size_t>(n) < sizeof target &&
				strncmp(target, watched_path, static_cast<size_t>(n)) == 0 &&
				watched_path[n] == '\0';
		}
		closedir(fds);
	}
	closedir(proc);
	return found;
}

// Reads what the watch has heard so far, without waiting. *closed is set
// by a close and cleared by an open after it, whose own close is still to
// come. Returns how many events came, or -1 once it can hear no more.
int hear(bool *closed)
{
	alignas(struct inotify_event) char buf[4096];
	int heard = 0;
	for (;;) {
		ssize_t n = read(watch_fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 && errno == EAGAIN ? heard : -1;
		for (ssize_t at = 0; at < n; heard++) {
			const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
			at += static_cast<ssize_t>(sizeof *e + e->len);
			// Closes lost to an overflow count as one.
			if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_Q_OVERFLOW)) != 0)
				*closed = true;
			if ((e->mask & IN_OPEN) != 0)
				*closed = false;
		}
	}
}

// The last close of the pty's node undoes an exclusive use, as a serial
// port's does. The watch tells of opens and closes, not of which close
// was the last (it merges events that follow each other unread), so after
// a close the descriptors still open are looked for, and what was heard
// during that look decides with them: an open not closed again may have
// made the port its own already, and undoes nothing; a holder seen that
// has closed since has it looked at again. Opens and closes that come
// and go during each look (root's, which an exclusive use lets in, as it
// waits for the port) never keep it from being undone.
void *forget_exclusive(void *)
{
	bool closed = false;
	for (;;) {
		struct pollfd p = {watch_fd, POLLIN, 0};
		if (!closed && poll(&p, 1, -1) < 0 && errno != EINTR)
			return nullptr;
		if (hear(&closed) < 0)
			return nullptr;
		if (!closed)
			continue;
		bool held = open_elsewhere();
		int heard = hear(&closed);
		if (heard < 0)
			return nullptr;
		if (!closed)
			continue;
		if (!held)
			ioctl(watched_slave, TIOCNXCL);
		// A holder seen, and nothing heard since: its close is still to come.
		if (!held || heard == 0)
			closed = false;
	}
}

} // namespace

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

int forget_exclusive_at_close(int slave, const char *path)
{
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	// Its own descriptor of the slave, which no close of the run's reuses.
	int own = fcntl(slave, F_DUPFD_CLOEXEC, 0);
	if (fd < 0 || own < 0 ||
	    inotify_add_watch(fd, path, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
		int saved = errno;
		if (fd >= 0)
			close(fd);
		if (own >= 0)
			close(own);
		errno = saved;
		return -1;
	}
	snprintf(watched_path, sizeof watched_path, "%s", path);
	watched_slave = own;
	watch_fd = fd;
	// No signal of the run's is ever taken by the watcher.
	sigset_t all, kept;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &kept);
	pthread_t watcher;
	int failed = pthread_create(&watcher, nullptr, forget_exclusive, nullptr);
	pthread_sigmask(SIG_SETMASK, &kept, nullptr);
	if (failed != 0) {
		close(fd);
		close(own);
		errno = failed;
		return -1;
	}
	pthread_detach(watcher);
	return 0;
}
