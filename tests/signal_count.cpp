// SPDX-License-Identifier: MIT
// A command for the signal tests: prints "ready PID", then the name of each
// ending signal it gets, as it gets it, and exits 0 a second after the
// first. Each is taken the moment it comes, so a signal sent twice shows
// twice unless the second lands before the first is taken.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

const struct {
	int sig;
	const char *name;
} endings[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGQUIT, "QUIT"}};

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main()
{
	sigset_t set;
	sigemptyset(&set);
	for (const auto &e : endings)
		sigaddset(&set, e.sig);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	printf("ready %d\n", static_cast<int>(getpid()));
	fflush(stdout);
	double end = now() + 300;
	for (double left; (left = end - now()) > 0;) {
		struct timespec wait = {
			static_cast<time_t>(left),
			static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) *
					  1e9)};
		int sig = sigtimedwait(&set, nullptr, &wait);
		if (sig < 0)
			continue;
		for (const auto &e : endings)
			if (e.sig == sig)
				printf("%s\n", e.name);
		fflush(stdout);
		if (end - now() > 1)
			end = now() + 1;
	}
	return 0;
}
