// SPDX-License-Identifier: MIT
// Serial port: open, refuse, lock, let go.
#include "serial/port.h"

#include "serial/clock.h"
#include "serial/lockfile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int LOCK_WAIT_MS = 2000;
constexpr int LOCK_RETRY_MS = 5;
constexpr suseconds_t CLOSE_WAIT_US = 100000;

// Runs sharing a port take turns, and so do terminal programs that lock it
// the same way while connected; programs that announce themselves with a
// UUCP lock file instead are waited for alike. Returns -1 when another
// holder keeps it.
int lock_port(const char *path, int fd)
{
	bool locked = false;
	int64_t start_ns = -1; // read only once a first try has failed
	for (;;) {
		// A file system without locks still carries the command.
		if (!locked)
			locked = flock(fd, LOCK_EX | LOCK_NB) == 0 ||
				 (errno != EWOULDBLOCK && errno != EINTR);
		if (locked && lock_holder(path, fd) == 0)
			return 0;
		// The 2 s are counted on the clock: on a busy machine the retries
		// themselves take time, and they must not stretch the wait.
		int64_t now = now_ns();
		if (start_ns < 0)
			start_ns = now;
		if (now - start_ns >= LOCK_WAIT_MS * NS_PER_MS)
			return -1;
		struct timespec pause = {0, LOCK_RETRY_MS * 1000000L};
		nanosleep(&pause, nullptr);
	}
}

// Only there so that SIGALRM interrupts instead of ending the process.
void cut_wait(int) {}

} // namespace

int open_port(const char *path)
{
	// Without O_NONBLOCK the open of a native port whose CLOCAL is still
	// clear waits for carrier, which a transceiver may never raise.
	int fd = open(path, O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
	if (fd < 0) {
		fprintf(stderr, "Can't open serial port %s - %s\n", path, strerror(errno));
		return -1;
	}
	// The command would overwrite the start of a file given by mistake.
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		fprintf(stderr, "Can't open serial port %s - %s\n", path, strerror(ENOTTY));
		close(fd);
		return -1;
	}
	if (lock_port(path, fd) != 0) {
		fprintf(stderr, "Can't open serial port %s - %s\n", path, strerror(EBUSY));
		close(fd);
		return -1;
	}
	int flags = fcntl(fd, F_GETFL);
	if (flags != -1)
		fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	return fd;
}

void close_port(int fd)
{
	tcflush(fd, TCOFLUSH);
	// The flush does not reach every driver's queue. cdc_acm cannot take
	// back the URBs it has submitted, and while the far end reads nothing
	// they stay queued: the last close then waits the port's closing wait
	// (30 s) for them. That wait gives way to a signal, and the close goes
	// on to shut the port down without it, so a timer's signal ends it. The
	// timer repeats in case a tick comes before the close begins to wait.
	struct sigaction cut {};
	struct sigaction old_action {};
	cut.sa_handler = cut_wait;
	sigemptyset(&cut.sa_mask);
	sigaction(SIGALRM, &cut, &old_action);
	sigset_t alarm_only, old_mask;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask);
	struct itimerval tick = {{0, CLOSE_WAIT_US}, {0, CLOSE_WAIT_US}};
	struct itimerval off {};
	setitimer(ITIMER_REAL, &tick, nullptr);
	close(fd);
	setitimer(ITIMER_REAL, &off, nullptr);
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
	sigaction(SIGALRM, &old_action, nullptr);
}
