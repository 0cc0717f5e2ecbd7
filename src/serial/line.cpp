// SPDX-License-Identifier: MIT
// Serial line set-up.
#include "serial/line.h"

#include "common/clock.h"
#include "common/out.h"
#include "serial/lockfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOCK_WAIT_MS = 2000;

// How long the close waits for the driver to send what it holds: twice
// its wire time at 9600 baud and a little more, and never over a second.
constexpr int64_t BYTE_NS = 10 * 1000000000LL / 9600;
constexpr int64_t DRAIN_GRACE_MS = 100;
constexpr int64_t DRAIN_MAX_MS = 1000;
constexpr int LOCK_RETRY_MS = 5;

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

} // namespace

int open_port(const char *path)
{
	// Without O_NONBLOCK the open of a native port whose CLOCAL is still
	// clear waits for carrier, which a transceiver may never raise.
	int fd = open(path, O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
	if (fd < 0) {
		say("Can't open serial port %s - %s\n", path, strerror(errno));
		return -1;
	}
	// Only a character device can be a serial line: the command would
	// overwrite the start of a file or a disk given by mistake, and a FIFO
	// would read back its own bytes as the answer.
	struct stat st;
	if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
		say("Can't open serial port %s - %s\n", path, strerror(ENOTTY));
		close(fd);
		return -1;
	}
	if (lock_port(path, fd) != 0) {
		say("Can't open serial port %s - %s\n", path, strerror(EBUSY));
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
	// What the driver still holds is given the time the line needs to send
	// it: the last command, a release among them, must reach the radio.
	// What a stopped line or a far end that reads nothing leaves after that
	// is discarded, so that the close never waits on it. A pty's peer holds
	// what was written to it, and TCOFLUSH would discard that too: it is
	// used only where the driver holds bytes of its own.
	int queued = 0;
	if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
		int64_t end = now_ns() + DRAIN_GRACE_MS * NS_PER_MS + 2 * queued * BYTE_NS;
		if (end > now_ns() + DRAIN_MAX_MS * NS_PER_MS)
			end = now_ns() + DRAIN_MAX_MS * NS_PER_MS;
		while (queued > 0 && now_ns() < end) {
			struct timespec pause = span(NS_PER_MS);
			nanosleep(&pause, nullptr);
			if (ioctl(fd, TIOCOUTQ, &queued) != 0)
				break;
		}
		if (queued > 0)
			tcflush(fd, TCOFLUSH);
	}
	close(fd);
}

void set_line(struct termios *t, speed_t speed, tcflag_t parity_bits)
{
	cfsetospeed(t, speed);
	cfsetispeed(t, speed);

	t->c_cflag &= ~(PARENB | PARODD);
	t->c_cflag |= CS8 | CREAD | CLOCAL;
	t->c_cflag |= parity_bits;
	t->c_cflag &= ~(CSTOPB | CRTSCTS);

	// Every translation that drops, adds or alters a received byte goes:
	// a fresh tty maps CR to LF, and "OK\r\n" would never be seen.
	tcflag_t alter = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
#ifdef IUCLC
	alter |= IUCLC;
#endif
	t->c_iflag &= ~(alter | IXON | IXOFF | IXANY);

	t->c_lflag = 0;
	t->c_oflag = 0;
	t->c_cc[VMIN] = 0;
	t->c_cc[VTIME] = 1;
}

int configure_line(int fd, speed_t speed, tcflag_t parity_bits)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0) {
		say("%%Error %d from tcgetattr\n", errno);
		return -1;
	}
	set_line(&t, speed, parity_bits);
	if (tcsetattr(fd, TCSANOW, &t) != 0) {
		say("error %d from tcsetattr", errno);
		return -1;
	}
	return 0;
}

void set_read_timeout(int fd, int wait_for_byte)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0) {
		// Sic, and no newline: kept as scripts have always seen it.
		say("error %d from tggetattr", errno);
		return;
	}
	t.c_cc[VMIN] = wait_for_byte ? 1 : 0;
	t.c_cc[VTIME] = 5;
	if (tcsetattr(fd, TCSANOW, &t) != 0)
		say("error %d setting term attributes", errno);
}
