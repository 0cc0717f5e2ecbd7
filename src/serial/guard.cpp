// SPDX-License-Identifier: MIT
// The guardian.
#include "serial/guard.h"

#include "common/out.h"
#include "serial/exchange.h"
#include "serial/lockfile.h"
#include "serial/port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the program tells its guardian, a byte each.
constexpr char KEYED = 'k';
constexpr char RELEASED = 'r';
constexpr char LET_GO = 'q';

int guard_socket = -1; // the program's end; -1 while there is no guardian

// Ignores every signal that can be ignored: the terminal's keys reach the
// whole process group, a supervisor may signal every process it knows, and
// none of them may cut a release short. SIGKILL still ends it, as nothing
// can prevent.
void ignore_signals()
{
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			sigaction(sig, &ignore, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Stdin and stdout become /dev/null, so that a reader of the program's
// output is not kept waiting for its end by the guardian. What else the
// program had open when it started the guardian stays open: the lock
// folders among it, which the release needs.
void leave_output()
{
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0)
		return;
	dup2(null, 0);
	dup2(null, 1);
	close(null);
}

// The guardian's life: waits for the program's end, then releases the
// transmitter if the program's last word was that it may be keyed.
[[noreturn]] void guard(int port, int sock, const char *who, const char *release)
{
	setsid();
	ignore_signals();
	// The program's streams, and what it kept of them, are its own.
	drop_streams();
	leave_output();
	hold_streams();
	bool keyed = false;
	for (;;) {
		char word;
		ssize_t n = read(sock, &word, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n > 0 && word == LET_GO)
			_exit(0);
		if (n <= 0)
			break;
		keyed = word == KEYED;
	}
	int outcome = EXCHANGE_ACK;
	if (keyed) {
		// The program may have died in a write, with the port left
		// non-blocking.
		int flags = fcntl(port, F_GETFL);
		if (flags != -1)
			fcntl(port, F_SETFL, flags & ~O_NONBLOCK);
		outcome = exchange_command(release, port);
		if (outcome == EXCHANGE_NO_ACK)
			outcome = exchange_command(release, port);
	}
	close_port(port);
	free_streams();
	if (keyed)
		say("%s (guardian): the run ended keyed: ptt off %s\n", who, outcome_words(outcome));
	_exit(0);
}

void tell(char word)
{
	if (guard_socket >= 0)
		send(guard_socket, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

int start_guard(int fd, const char *who, const char *release)
{
	if (guard_socket >= 0)
		return 0;
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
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
		guard(fd, ends[1], who, release);
	}
	close(ends[1]);
	guard_socket = ends[0];
	relabel_lock_files(port_lock_names(), pid);
	return 0;
}

void guard_keyed()
{
	tell(KEYED);
}

void guard_released()
{
	tell(RELEASED);
}

void end_guard()
{
	if (guard_socket < 0)
		return;
	tell(LET_GO);
	close(guard_socket);
	guard_socket = -1;
}
