// SPDX-License-Identifier: MIT
// Stop signals as a descriptor.
#include "common/stops.h"

#include "common/syscalls.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct named {
	int sig;
	const char *name;
};

// Every signal whose default would end the process at once, short of
// those that report a fault in it: the terminal's (INT, QUIT, HUP) and those
// scripts and timers send.
const named stop_signals[] = {
	{SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGHUP, "HUP"},   {SIGQUIT, "QUIT"},
	{SIGALRM, "ALRM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
};

} // namespace

int open_stops()
{
	// By raw calls: the C library's five functions for this would cost a
	// run more to bind than all of its own work.
	kernel_sigset set = 0;
	for (const named &s : stop_signals)
		if (!sys_signal_ignored(s.sig))
			set |= signal_bit(s.sig); // cppcheck-suppress useStlAlgorithm
	kernel_sigset before;
	if (sys_sigprocmask(SIG_BLOCK, &set, &before) != 0)
		return -1;
	int fd = sys_signalfd(&set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		sys_sigprocmask(SIG_SETMASK, &before, nullptr);
		errno = saved;
	}
	return fd;
}

int take_stop(int fd)
{
	struct signalfd_siginfo info;
	if (fd < 0 || read(fd, &info, sizeof info) != sizeof info)
		return 0;
	return static_cast<int>(info.ssi_signo);
}

namespace {

const int job_stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction job_stops_before[3];
bool job_stops_held;

} // namespace

void hold_job_stops()
{
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	for (int i = 0; i < 3; i++)
		sigaction(job_stops[i], &ignore, &job_stops_before[i]);
	job_stops_held = true;
}

void free_job_stops()
{
	if (!job_stops_held)
		return;
	for (int i = 0; i < 3; i++)
		sigaction(job_stops[i], &job_stops_before[i], nullptr);
	job_stops_held = false;
}

const char *signal_name(int sig)
{
	for (const named &s : stop_signals)
		// cppcheck-suppress useStlAlgorithm
		if (s.sig == sig)
			return s.name;
	return "?";
}
