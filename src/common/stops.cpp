// SPDX-License-Identifier: MIT
// Stop signals as a descriptor.
#include "common/stops.h"

#include "common/syscalls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct named {
	int sig;
	const char *name;
};

// Every signal below the real-time ones whose default action ends the
// process, but KILL and STOP, which cannot be caught, and PIPE and XFSZ,
// which are ignored. A list of those a run "expects" is never complete:
// any of these may come, from a user, a supervisor or a limit.
const named stop_signals[] = {
	{SIGHUP, "HUP"},       {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
	{SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
	{SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"},
	{SIGTERM, "TERM"},
#ifdef SIGSTKFLT
	{SIGSTKFLT, "STKFLT"},
#endif
	{SIGXCPU, "XCPU"},     {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGIO, "IO"},
	{SIGPWR, "PWR"},       {SIGSYS, "SYS"},
};

// The kernel's real-time signals, all of which end a process by default.
// The C library keeps the first two for its threads, which a run has
// none of, and names the rest from RTMIN.
constexpr int FIRST_REALTIME = 32;
constexpr int LIBRARY_REALTIME = 34;
constexpr int LAST_SIGNAL = 64;

kernel_sigset stops_blocked;
kernel_sigset mask_before;

} // namespace

void ignore_every_signal()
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

void ignore_write_signals()
{
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, nullptr);
	sigaction(SIGXFSZ, &ignore, nullptr);
}

int open_stops()
{
	// By raw calls: the C library's functions for this would cost a run
	// more to bind than all of its own work.
	kernel_sigset set = 0;
	for (const named &s : stop_signals)
		if (!sys_signal_ignored(s.sig))
			set |= signal_bit(s.sig); // cppcheck-suppress useStlAlgorithm
	for (int sig = FIRST_REALTIME; sig <= LAST_SIGNAL; sig++)
		if (!sys_signal_ignored(sig))
			set |= signal_bit(sig);
	kernel_sigset before;
	if (sys_sigprocmask(SIG_BLOCK, &set, &before) != 0)
		return -1;
	int fd = sys_signalfd(&set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		sys_sigprocmask(SIG_SETMASK, &before, nullptr);
		errno = saved;
		return -1;
	}
	stops_blocked = set;
	mask_before = before;
	return fd;
}

void close_stops(int fd)
{
	if (fd < 0)
		return;
	// A signal that came meanwhile has done its part, or came too late to
	// change how the run ends; let through, it would end the run again.
	while (next_stop(fd) != 0)
		;
	close(fd);
	// Only what open_stops blocked, and was not blocked before it, is let
	// through again.
	kernel_sigset unblock = stops_blocked & ~mask_before;
	sys_sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
	stops_blocked = 0;
}

int next_stop(int fd)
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
	static char number[16];
	if (sig == LIBRARY_REALTIME)
		return "RTMIN";
	if (sig > LIBRARY_REALTIME && sig <= LAST_SIGNAL)
		snprintf(number, sizeof number, "RTMIN+%d", sig - LIBRARY_REALTIME);
	else
		snprintf(number, sizeof number, "%d", sig);
	return number;
}
