// SPDX-License-Identifier: MIT
// The command the simulator serves, as a job of its own.
#include "sim/job.h"

#include "common/out.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int STATUS_CANNOT_RUN = 127;

pid_t job = -1;
int tty = -1;         // the controlling terminal, when there is one
unsigned long passed; // the signals passed on, one bit each
bool left_stopped;    // the job stopped and nobody could continue it
bool gone;            // the job has exited, with gone_status
int gone_status;

bool in_foreground()
{
	return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

// SIGTTOU stays blocked in the simulator, so it may move the terminal's
// foreground from the background too.
void claim_terminal()
{
	if (tty >= 0 && tcgetpgrp(tty) == job)
		tcsetpgrp(tty, getpgrp());
}

void give_terminal()
{
	if (in_foreground())
		tcsetpgrp(tty, job);
}

// Whether a SIGCONT came, taking it. It stays blocked, so that one that
// comes while the simulator is stopped waits here.
bool consume_continue()
{
	sigset_t cont;
	sigemptyset(&cont);
	sigaddset(&cont, SIGCONT);
	struct timespec none = {0, 0};
	return sigtimedwait(&cont, nullptr, &none) == SIGCONT;
}

void follow_stop()
{
	claim_terminal();
	consume_continue();
	// As the suspend key would: its whole group, the rest of a pipeline
	// included. It stops here, and goes on when continued.
	kill(0, SIGTSTP);
	bool continued = consume_continue();
	if (!continued && !in_foreground()) {
		// A stop of an orphaned group is dropped, and nobody would
		// continue the job either: a signal passed on continues it.
		left_stopped = true;
		return;
	}
	give_terminal();
	kill(-job, SIGCONT);
}

} // namespace

pid_t start_job(char *const argv[], const char *port, const char *address, const sigset_t *blocked)
{
	// Not blocking on a serial terminal that waits for its carrier.
	tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	bool hand_over = in_foreground();
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		// Here, not in the parent, so the command never runs without the
		// terminal it is given.
		setpgid(0, 0);
		if (hand_over)
			tcsetpgrp(tty, getpid());
		sigprocmask(SIG_UNBLOCK, blocked, nullptr);
		signal(SIGPIPE, SIG_DFL);
		// A script tried against the simulator must never reach a real
		// radio: whatever TARV_PORT it inherited, or /dev/ttyUSB0 without
		// one, the usual real radio, it gets the simulator's port, under
		// --tcp its address as "tcp:ADDRESS" or "rfc2217:ADDRESS".
		setenv("TARV_PORT", port, 1);
		if (address != nullptr)
			setenv("ZEDUVAR_SIM_TCP", address, 1);
		execvp(argv[0], argv);
		say("zeduvar-sim: cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(STATUS_CANNOT_RUN);
	}
	// In the parent as well, so that a signal passed on at once finds the
	// group.
	setpgid(pid, pid);
	job = pid;
	return pid;
}

void pass_on(int sig)
{
	unsigned long bit = 1UL << sig;
	if (job <= 0 || gone || (passed & bit) != 0)
		return;
	passed |= bit;
	kill(-job, sig);
	if (left_stopped)
		kill(-job, SIGCONT);
	left_stopped = false;
}

bool job_ended(int *status)
{
	while (!gone && job > 0) {
		int raw;
		if (waitpid(job, &raw, WNOHANG | WUNTRACED) != job)
			break;
		if (WIFSTOPPED(raw)) {
			follow_stop();
			continue;
		}
		gone = true;
		gone_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
		claim_terminal();
	}
	if (gone)
		*status = gone_status;
	return gone;
}
