// SPDX-License-Identifier: MIT
// The serial device: open, refuse, lock, let go.
#include "serial/device.h"

#include "common/clock.h"
#include "serial/holder.h"
#include "serial/line.h"
#include "serial/lockfile.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int LOCK_WAIT_MS = 2000;
constexpr int LOCK_RETRY_MS = 5;
// Only an open tells when another's exclusive use has ended, and each open
// raises DTR and RTS for a moment: root tries less often.
constexpr int EXCLUSIVE_RETRY_MS = 50;
constexpr suseconds_t CLOSE_WAIT_US = 100000;

// Fills *why with what failed; returns -1 with errno set to err.
int failed(port_fault *why, port_trouble what, int err)
{
	why->what = what;
	why->err = err;
	errno = err;
	return -1;
}

// No descriptor, the port being held: by an exclusive open (open_path
// gives it then) or by a lock file. The holder may let go within the wait.
constexpr int HELD = -2;

// The port's lock file names, and which of them this run made: one port at
// a time. Found once per open_device, before the open only when lock files
// are there to compare.
lock_names port_names;
bool have_names;

void find_names(const char *path, int fd)
{
	device_lock_names(path, fd, &port_names);
	have_names = true;
}

// The live holder of a lock file for the port, looked for before the port
// is opened; 0 when there is none.
pid_t holder_before_open(const char *path)
{
	if (!have_names) {
		if (!lock_files_present())
			return 0;
		// Reaches the device without opening it; where it fails, so will
		// the open, which then says why.
		int fd = open(path, O_PATH | O_CLOEXEC);
		if (fd < 0)
			return 0;
		find_names(path, fd);
		close(fd);
	}
	return lock_holder(port_names);
}

// Opens path as the port. Returns the descriptor, HELD, or -1 with *why.
int open_path(const char *path, port_fault *why)
{
	// Without O_NONBLOCK the open of a native port whose CLOCAL is still
	// clear waits for carrier, which a transceiver may never raise.
	int fd = open(path, O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
	// A holder that set TIOCEXCL, as newer ser2net does, may let go soon.
	if (fd < 0 && errno == EBUSY)
		return HELD;
	if (fd < 0) {
		int err = errno;
		// A socket cannot be opened at all; it is refused as any other
		// file that is no serial line.
		struct stat st;
		if (err == ENXIO && stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
			err = ENOTTY;
		return failed(why, PORT_CANNOT_OPEN, err);
	}
	// Only a character device can be a serial line: the command would
	// overwrite the start of a file or a disk given by mistake, and a FIFO
	// would read back its own bytes as the answer.
	struct stat st;
	if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
		close(fd);
		return failed(why, PORT_CANNOT_OPEN, ENOTTY);
	}
	return fd;
}

// Whether another program has the port open as its own (TIOCEXCL). That
// keeps every other user's open off with EBUSY, but root's goes through,
// and so root asks.
bool exclusive(int fd)
{
	int on = 0;
	return ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

// Every open raises DTR and RTS while the speed is not 0, here on a port
// that another program holds: they go back to what the station asked at
// once, so that an interface keyed by them is not left keyed. The hang-up
// setting is the holder's business and stays as it is.
void restore_lines(int fd, const modem_plan &plan)
{
	modem_plan lines = plan;
	lines.hupcl = -1;
	if (!modem_plan_empty(lines))
		set_modem_lines(fd, lines);
}

// The port stayed held: *why names the holder where it can be found.
int held(const char *path, pid_t holder, port_fault *why)
{
	if (holder <= 0 || holder == UNNAMED_HOLDER)
		holder = flock_holder(path);
	why->holder = holder > 0 ? holder : 0;
	if (holder <= 0 || program_of(holder, why->holder_name, sizeof why->holder_name) != 0)
		why->holder_name[0] = '\0';
	return failed(why, PORT_HELD, EBUSY);
}

// Only there so that SIGALRM interrupts instead of ending the process.
void cut_wait(int) {}

} // namespace

int open_device(const char *path, const port_request &req, port_fault *why)
{
	why->port = path;
	const modem_plan &plan = req.plan;
	int fd = -1;
	bool locked = false, restored = false;
	bool excluded = false; // the last open found another's exclusive use
	pid_t holder = 0;      // of a lock file, as last seen
	int64_t start_ns = -1; // read only once a first try has failed
	have_names = false;
	for (;;) {
		if (fd < 0) {
			holder = holder_before_open(path);
			fd = holder == 0 ? open_path(path, why) : HELD;
			if (fd == -1)
				return -1;
			restored = false;
			excluded = fd >= 0 && exclusive(fd);
			if (excluded) {
				restore_lines(fd, plan);
				close(fd);
				fd = HELD;
			}
		}
		if (fd >= 0 && !locked) {
			// A file system without locks still carries the command.
			locked = flock(fd, LOCK_EX | LOCK_NB) == 0 ||
				 (errno != EWOULDBLOCK && errno != EINTR);
			if (!locked && !restored) {
				restore_lines(fd, plan);
				restored = true;
			}
		}
		if (locked) {
			if (!have_names)
				find_names(path, fd);
			holder = make_lock_files(&port_names);
			if (holder == 0) {
				int flags = fcntl(fd, F_GETFL);
				if (flags != -1)
					fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
				return fd;
			}
			// Another program made its lock file between the look and
			// the open: it has the port, and this run waits unopened.
			restore_lines(fd, plan);
			close(fd);
			fd = HELD;
			locked = false;
		}
		// The 2 s are counted on the clock: on a busy machine the retries
		// themselves take time, and they must not stretch the wait.
		int64_t now = now_ns();
		if (start_ns < 0)
			start_ns = now;
		int64_t left = start_ns + LOCK_WAIT_MS * NS_PER_MS - now;
		if (left <= 0) {
			if (fd >= 0)
				close(fd);
			return held(path, fd >= 0 ? 0 : holder, why);
		}
		int64_t retry = (excluded ? EXCLUSIVE_RETRY_MS : LOCK_RETRY_MS) * NS_PER_MS;
		struct timespec pause = span(retry < left ? retry : left);
		struct pollfd stop = {req.stop_fd, POLLIN, 0};
		if (ppoll(&stop, 1, &pause, nullptr) > 0) {
			if (fd >= 0) {
				restore_lines(fd, plan);
				close(fd);
			}
			return failed(why, PORT_OPEN_STOPPED, EINTR);
		}
	}
}

namespace {

// How long the close waits for the driver to send what it keeps: twice its
// wire time at 9600 baud and a little more, and never over a second.
constexpr int64_t BYTE_NS = 10 * 1000000000LL / 9600;
constexpr int64_t DRAIN_GRACE_MS = 100;
constexpr int64_t DRAIN_MAX_MS = 1000;

// What the driver still keeps is given the time the line needs to send
// it: the last command, a release among them, must reach the radio. What a
// stopped line or a far end that reads nothing leaves after that is
// discarded, so that the close never waits on it. A pty's peer keeps what
// was written to it, and TCOFLUSH would discard that too: it is used only
// where the driver keeps bytes of its own.
// Returns false when the driver still keeps bytes after the wait.
bool drain(int fd)
{
	int queued = 0;
	if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
		return true;
	int64_t wait = DRAIN_GRACE_MS * NS_PER_MS + 2 * static_cast<int64_t>(queued) * BYTE_NS;
	int64_t end =
		now_ns() + (wait < DRAIN_MAX_MS * NS_PER_MS ? wait : DRAIN_MAX_MS * NS_PER_MS);
	while (queued > 0 && now_ns() < end) {
		struct timespec pause = span(NS_PER_MS);
		nanosleep(&pause, nullptr);
		if (ioctl(fd, TIOCOUTQ, &queued) != 0)
			break;
	}
	if (queued > 0)
		tcflush(fd, TCOFLUSH);
	return queued <= 0;
}

// The flush does not reach every driver's queue. cdc_acm cannot take back
// the URBs it has submitted, and while the far end reads nothing they stay
// queued: the last close then waits the port's closing wait (30 s) for
// them. That wait gives way to a signal, and the close goes on to shut the
// port down without it, so a timer's signal ends it. The timer repeats in
// case a tick comes before the close begins to wait.
void close_unheld(int fd)
{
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

} // namespace

lock_names *port_lock_names()
{
	return &port_names;
}

void close_device(int fd)
{
	bool stuck = !drain(fd);
	// The lock files go while the port is still held, so that a run
	// waiting on the flock finds none of them once it has it.
	remove_lock_files(&port_names);
	// Only a driver left holding bytes has a closing wait to cut short;
	// the usual close costs no timer.
	if (stuck)
		close_unheld(fd);
	else
		close(fd);
}

namespace {

int discard_input(int fd)
{
	return tcflush(fd, TCIFLUSH);
}

int discard_output(int fd)
{
	return tcflush(fd, TCOFLUSH);
}

int unsent(int fd)
{
	int queued = 0;
	return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

int set_exclusive(int fd, bool on)
{
	return ioctl(fd, on ? TIOCEXCL : TIOCNXCL);
}

// Called through the row rather than put in it: the address of the C
// library's own would cost a dynamically linked run a second look-up of
// each at its start.
ssize_t write_bytes(int fd, const void *bytes, size_t n)
{
	return write(fd, bytes, n);
}

ssize_t read_bytes(int fd, void *bytes, size_t n)
{
	return read(fd, bytes, n);
}

} // namespace

const port_kind DEVICE_PORT = {
	.open = open_device,
	.set_up = set_up_line,
	.set_up_words = "line set: 9600 8N1, raw, VMIN 0, VTIME 5",
	.set_modem = set_up_modem,
	.discard_input = discard_input,
	.discard_output = discard_output,
	.unsent = unsent,
	.exclusive = set_exclusive,
	.write = write_bytes,
	.read = read_bytes,
	.held_with = nullptr,
	.close = close_device,
};
