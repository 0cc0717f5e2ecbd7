// SPDX-License-Identifier: MIT
// Stop signals as a descriptor.
#include "common/stops.h"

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
	sigset_t set;
	sigemptyset(&set);
	for (const named &s : stop_signals) {
		struct sigaction was;
		if (sigaction(s.sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
			sigaddset(&set, s.sig);
	}
	sigset_t before;
	if (sigprocmask(SIG_BLOCK, &set, &before) != 0)
		return -1;
	int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		sigprocmask(SIG_SETMASK, &before, nullptr);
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

const char *signal_name(int sig)
{
	for (const named &s : stop_signals)
		// cppcheck-suppress useStlAlgorithm
		if (s.sig == sig)
			return s.name;
	return "?";
}
