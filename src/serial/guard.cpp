// SPDX-License-Identifier: MIT
// The guardian.
#include "serial/guard.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "common/syscalls.h"
#include "serial/device.h"
#include "serial/exchange.h"
#include "serial/folder.h"
#include "serial/lockfile.h"
#include "serial/port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the program tells its guardian, a byte each, and the guardian's
// answer that it has let go of the port.
constexpr char KEYED = 'k';
constexpr char RELEASED = 'r';
constexpr char WAITING = 'w';
constexpr char ANSWERED = 'a';
constexpr char LET_GO = 'q';
constexpr char GONE = 'g';

// How long the program waits for that answer: a guardian that does not
// answer in time has been stopped (SIGSTOP), and the program goes its way.
constexpr int ANSWER_WAIT_MS = 1000;

int guard_socket = -1; // the program's end; -1 while there is no guardian

// Stdin and stdout become /dev/null, so that a reader of the program's
// output is not kept waiting for its end by the guardian.
void leave_output()
{
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0)
		return;
	sys_dup3(null, 0);
	sys_dup3(null, 1);
	close(null);
}

// The descriptors a listing of /proc/self/fd found.
struct open_fds {
	int fd[1024];
	int count;
};

// A descriptor's number from its name in /proc/self/fd.
int number_of(const char *name)
{
	int n = 0;
	for (; *name >= '0' && *name <= '9'; name++)
		n = n * 10 + (*name - '0');
	return n;
}

int note_fd(const char *name, unsigned char, void *context)
{
	auto *seen = static_cast<open_fds *>(context);
	if (seen->count < static_cast<int>(sizeof seen->fd / sizeof seen->fd[0]))
		seen->fd[seen->count++] = number_of(name);
	return 0;
}

// The descriptor that holds the port beside its own, or -1 (port.h).
int held_with(const port &p)
{
	return p.kind->held_with != nullptr ? p.kind->held_with(p.fd) : -1;
}

// Closes what the program had open but the port (and what holds it with
// it), the socket, stderr and folders, the lock folders among them, which
// the release needs. A pty
// master of zeduvar-share's clients kept here would keep a pty that it has
// replaced from ever going away, and a pipe would keep its reader waiting.
// Where /proc cannot be listed, everything stays open.
void close_the_rest(int port, int hold, int sock)
{
	open_fds seen = {{}, 0};
	visit_folder("/proc/self/fd", DT_LNK, note_fd, &seen);
	for (int i = 0; i < seen.count; i++) {
		int fd = seen.fd[i];
		struct stat st;
		if (fd <= 2 || fd == port || fd == hold || fd == sock || fstat(fd, &st) != 0 ||
		    S_ISDIR(st.st_mode))
			continue;
		close(fd);
	}
}

// The guardian's life: waits for the program's end, then releases the
// transmitter if the program's last word was that it may be keyed.
[[noreturn]] void guard(const port &p, int sock, const char *release, const guard_hooks &hooks)
{
	// Out of the terminal's session too, where it can: the program has
	// already put it in a process group of its own (start_guard), and
	// then setsid fails, harmlessly.
	sys_setsid();
	// A supervisor may signal every process it knows: none of them may
	// cut a release short. SIGKILL still ends it, as nothing can prevent.
	ignore_every_signal();
	// The program's streams, and what it kept of them, are its own.
	drop_streams();
	leave_output();
	close_the_rest(p.fd, held_with(p), sock);
	hold_streams();
	bool keyed = false;
	bool waiting = false; // for an answer, which may still be on its way
	for (;;) {
		char word;
		ssize_t n = read(sock, &word, 1);
		if (n < 0 && errno == EINTR)
			continue;
		// Its share of the port goes before the answer, so that the
		// program's close is the last and lets go of the flock: a program
		// that ends has let go of the port, guardian and all. The
		// guardian itself lives on, holding nothing, until the program
		// ends: the lock files name it until the program removes them,
		// and a guardian that had ended would leave them naming no live
		// process, for another program to take as stale.
		if (n > 0 && word == LET_GO) {
			if (held_with(p) >= 0)
				close(held_with(p));
			close(p.fd);
			close(2);
			send(sock, &GONE, 1, MSG_NOSIGNAL);
			while (read(sock, &word, 1) != 0)
				;
			// The program removes them before it ends; one killed first
			// leaves them naming this guardian, about to end too.
			remove_lock_files(port_lock_names());
			_exit(0);
		}
		if (n <= 0)
			break;
		if (word == KEYED || word == RELEASED)
			keyed = word == KEYED;
		if (word == WAITING || word == ANSWERED || word == RELEASED)
			waiting = word == WAITING;
	}
	int outcome = EXCHANGE_ACK;
	if (keyed) {
		// The program may have died in a write, with the port left
		// non-blocking.
		int flags = fcntl(p.fd, F_GETFL);
		if (flags != -1)
			fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
		if (hooks.keying_line != 0) {
			modem_plan drop;
			drop.drop = hooks.keying_line;
			p.kind->set_modem(p.fd, drop);
		}
		// The answer to a command the program was waiting for when it
		// died may come first (exchange.h); the second try owes none.
		exchange_hooks told;
		told.fault = hooks.fault;
		told.owed = waiting ? 0 : -1;
		outcome = exchange_command(release, p, told);
		told.owed = -1;
		if (outcome == EXCHANGE_NO_ACK)
			outcome = exchange_command(release, p, told);
	}
	p.kind->close(p.fd);
	free_streams();
	if (keyed && hooks.released != nullptr)
		hooks.released(outcome);
	_exit(0);
}

// Waits for the guardian's answer, ANSWER_WAIT_MS at most, which its end
// cuts short.
void hear_gone(int sock)
{
	struct pollfd p = {sock, POLLIN, 0};
	struct timespec wait = span(ANSWER_WAIT_MS * NS_PER_MS);
	while (ppoll(&p, 1, &wait, nullptr) < 0 && errno == EINTR)
		;
}

// Hands word to the guardian without waiting: 0, or -1 with errno set when
// it could not, as when a stopped guardian has left their socket full.
int tell(char word)
{
	if (guard_socket < 0 || send(guard_socket, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
		return 0;
	return -1;
}

// Whether the guardian has ended (SIGKILL): it writes nothing of its own
// accord, so its end of the socket is readable only once it has closed.
bool guard_ended()
{
	struct pollfd p = {guard_socket, POLLIN, 0};
	struct timespec now = {0, 0};
	return ppoll(&p, 1, &now, nullptr) == 1;
}

} // namespace

int start_guard(const port &p, const char *release, const guard_hooks &hooks)
{
	// One that has ended guards nothing: the next keying starts another,
	// which the lock files then name.
	if (guard_socket >= 0 && guard_ended()) {
		close(guard_socket);
		guard_socket = -1;
	}
	if (guard_socket >= 0)
		return 0;
	int ends[2];
	if (sys_socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		close(ends[0]);
		close(ends[1]);
		errno = saved;
		return -1;
	}
	if (pid == 0) {
		close(ends[0]);
		guard(p, ends[1], release, hooks);
	}
	close(ends[1]);
	// Out of the program's process group before the program keys, or a
	// signal to the whole group (SIGKILL above all) could end both before
	// the guardian's own setsid. By the program's hand, so that it needs no
	// wait for the guardian to be scheduled; EPERM says the guardian has
	// left the session already.
	if (sys_setpgid(pid, pid) != 0 && errno != EPERM) {
		int saved = errno;
		kill(pid, SIGKILL);
		sys_waitpid(pid);
		close(ends[0]);
		errno = saved;
		return -1;
	}
	guard_socket = ends[0];
	relabel_lock_files(port_lock_names(), pid);
	return 0;
}

int guard_keyed()
{
	return tell(KEYED);
}

void guard_released()
{
	tell(RELEASED);
}

void guard_waiting()
{
	tell(WAITING);
}

void guard_answered()
{
	tell(ANSWERED);
}

void end_guard()
{
	if (guard_socket < 0)
		return;
	tell(LET_GO);
	hear_gone(guard_socket);
	// Left open: its end, with the program's, ends the guardian.
	guard_socket = -1;
}
