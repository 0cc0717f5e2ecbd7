// SPDX-License-Identifier: MIT
// One session of the simulator: its signals, and serving until the
// command or a signal ends it.
#include "sim/session.h"

#include "sim/job.h"
#include "sim/serve.h"
#include "sim/tcp.h"

#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int wake = -1;
pid_t job;
bool ended; // for good: with a command, it has exited, with end_status
int end_status;

// Takes every signal that arrived. Returns whether the session is over:
// with a command, once it has exited; without, at a signal that ends a run.
bool over()
{
	struct signalfd_siginfo info;
	while (read(wake, &info, sizeof info) == sizeof info) {
		int sig = static_cast<int>(info.ssi_signo);
		if (sig == SIGCHLD)
			ended = (job > 0 && job_ended(&end_status)) || ended;
		else if (job > 0)
			pass_on(sig);
		else
			ended = true;
	}
	return ended;
}

} // namespace

int open_signals(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGINT);
	sigaddset(set, SIGTERM);
	sigaddset(set, SIGHUP);
	sigaddset(set, SIGQUIT);
	sigaddset(set, SIGCHLD);
	int fd = signalfd(-1, set, SFD_CLOEXEC | SFD_NONBLOCK);
	sigaddset(set, SIGTTIN);
	sigaddset(set, SIGTTOU);
	sigaddset(set, SIGCONT);
	sigprocmask(SIG_BLOCK, set, nullptr);
	return fd;
}

int serve_session(sim_state &s, int master, int listen_fd, int wake_fd, pid_t pid)
{
	wake = wake_fd;
	job = pid;
	ended = false;
	end_status = 0;
	int link = listen_fd < 0 ? master : -1;
	for (;;) {
		if (link < 0)
			link = accept_link(listen_fd, wake, over);
		if (link < 0)
			return end_status;
		served how = serve_link(s, link, wake, over);
		if (how == CLOSED && listen_fd >= 0) {
			flush_pending(s);
			close(link);
			link = -1;
			continue;
		}
		if (how == CLOSED) {
			// The pty itself failed: nothing more can be served, but the
			// command is still waited for, and signals passed on to it.
			struct pollfd p = {wake, POLLIN, 0};
			while (job > 0 && !over())
				poll(&p, 1, -1);
			return 1;
		}
		// Whatever the command wrote last is still logged.
		if (job > 0)
			drain_link(s, link);
		if (link != master)
			close(link);
		return end_status;
	}
}
