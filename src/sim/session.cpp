// SPDX-License-Identifier: MIT
// One session of the simulator: its signals, its command, and serving
// until either ends it.
#include "sim/session.h"

#include "sim/serve.h"
#include "sim/tcp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int STATUS_CANNOT_RUN = 127;

int take_signal(int stop_fd)
{
	struct signalfd_siginfo info;
	if (read(stop_fd, &info, sizeof info) != sizeof info)
		return 0;
	return static_cast<int>(info.ssi_signo);
}

bool reaped(pid_t pid, int *status)
{
	int raw;
	if (pid <= 0 || waitpid(pid, &raw, WNOHANG) != pid)
		return false;
	*status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
	return true;
}

} // namespace

// Signals arrive through descriptors. The command's end waits for the reply
// in hand; a signal that ends the run does not.
int open_signals(sigset_t *set, int *child_fd)
{
	sigset_t child;
	sigemptyset(&child);
	sigaddset(&child, SIGCHLD);
	sigemptyset(set);
	sigaddset(set, SIGINT);
	sigaddset(set, SIGTERM);
	sigaddset(set, SIGHUP);
	sigaddset(set, SIGQUIT);
	int stop_fd = signalfd(-1, set, SFD_CLOEXEC | SFD_NONBLOCK);
	*child_fd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
	sigaddset(set, SIGCHLD);
	sigprocmask(SIG_BLOCK, set, nullptr);
	if (stop_fd < 0 || *child_fd < 0) {
		int saved = errno;
		if (stop_fd >= 0)
			close(stop_fd);
		if (*child_fd >= 0)
			close(*child_fd);
		errno = saved;
		return -1;
	}
	return stop_fd;
}

pid_t start_command(char *const argv[], const char *port, const char *address,
		    const sigset_t *blocked)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	sigprocmask(SIG_UNBLOCK, blocked, nullptr);
	signal(SIGPIPE, SIG_DFL);
	// A script tried against the simulator must never reach a real radio.
	unsetenv("TARV_PORT");
	if (port != nullptr)
		setenv("TARV_PORT", port, 1);
	if (address != nullptr)
		setenv("ZEDUVAR_SIM_TCP", address, 1);
	execvp(argv[0], argv);
	fprintf(stderr, "zeduvar-sim: cannot run %s: %s\n", argv[0], strerror(errno));
	_exit(STATUS_CANNOT_RUN);
}

int serve_session(int master, int listen_fd, int stop_fd, int child_fd, pid_t pid)
{
	int link = listen_fd < 0 ? master : -1;
	for (;;) {
		served s = STOPPED;
		if (link < 0)
			link = accept_link(listen_fd, stop_fd, child_fd);
		if (link >= 0)
			s = serve_link(link, stop_fd, child_fd, -1);
		if (s == CLOSED && listen_fd >= 0) {
			flush_pending();
			close(link);
			link = -1;
			continue;
		}
		if (s == CLOSED) {
			// The pty itself failed: nothing more can be served.
			if (pid > 0)
				waitpid(pid, nullptr, 0);
			return 1;
		}
		int status;
		take_signal(child_fd);
		int sig = take_signal(stop_fd);
		bool ends = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
		if (ends && pid <= 0)
			return 0;
		// The command ends first, so nothing of it outlives the port.
		if (ends)
			kill(pid, sig);
		if (reaped(pid, &status)) {
			// Whatever it wrote last is still logged.
			if (link >= 0)
				serve_link(link, -1, -1, 0);
			if (link >= 0 && link != master)
				close(link);
			return status;
		}
	}
}
