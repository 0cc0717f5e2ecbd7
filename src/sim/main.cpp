// zeduvar-sim: a simulated transceiver on a pseudo-terminal, to try
// commands and scripts without a radio.
#include "sim/model.h"
#include "sim/pty.h"
#include "sim/serve.h"
#include "sim/wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char usage_text[] =
	"Usage: zeduvar-sim [--baud N] [--range LO:HI] [--latency MS] [--echo] [--silent]\n"
	"                   [--link PATH] [-- COMMAND [ARG...]]\n"
	"Plays a transceiver on a new pseudo-terminal. With COMMAND, runs it with\n"
	"TARV_PORT set to the port and exits with its status; without, prints the\n"
	"port's path and serves until SIGINT or SIGTERM. The wire log goes to stderr.\n"
	"  --baud N       line speed for the timing, 0 for none (default 9600)\n"
	"  --range LO:HI  frequencies accepted, in Hz (default 1:2147483647)\n"
	"  --latency MS   processing time before each answer\n"
	"  --echo         repeat every received line before answering\n"
	"  --silent       never answer\n"
	"  --link PATH    also make PATH a symlink to the port, removed on exit\n";

constexpr int STATUS_USAGE = 2;
constexpr int STATUS_CANNOT_RUN = 127;

[[noreturn]] void usage()
{
	fputs(usage_text, stderr);
	exit(STATUS_USAGE);
}

// A whole decimal number from min to max, and nothing after it.
bool parse_number(const char *text, long long min, long long max, long long *out)
{
	if (*text < '0' || *text > '9')
		return false;
	char *end;
	errno = 0;
	long long v = strtoll(text, &end, 10);
	if (errno != 0 || *end != '\0' || v < min || v > max)
		return false;
	*out = v;
	return true;
}

bool parse_range(char *text, rig &r)
{
	char *colon = strchr(text, ':');
	if (colon == nullptr)
		return false;
	*colon = '\0';
	long long lo, hi;
	bool ok = parse_number(text, 0, 2147483647, &lo) && parse_number(colon + 1, 0, 2147483647, &hi);
	*colon = ':';
	if (!ok || lo > hi)
		return false;
	r.lo = lo;
	r.hi = hi;
	return true;
}

// Signals arrive through stop_fd, read between bytes, never in the middle
// of a reply.
int open_signals(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGCHLD);
	sigaddset(set, SIGINT);
	sigaddset(set, SIGTERM);
	sigprocmask(SIG_BLOCK, set, nullptr);
	return signalfd(-1, set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int take_signal(int stop_fd)
{
	struct signalfd_siginfo info;
	if (read(stop_fd, &info, sizeof info) != sizeof info)
		return 0;
	return static_cast<int>(info.ssi_signo);
}

pid_t start_command(char *const argv[], const char *port, const sigset_t *blocked)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	sigprocmask(SIG_UNBLOCK, blocked, nullptr);
	signal(SIGPIPE, SIG_DFL);
	setenv("TARV_PORT", port, 1);
	execvp(argv[0], argv);
	fprintf(stderr, "zeduvar-sim: cannot run %s: %s\n", argv[0], strerror(errno));
	_exit(STATUS_CANNOT_RUN);
}

// Serves until the command exits; returns its status as a shell gives it.
int run_command(int master, int stop_fd, pid_t pid)
{
	for (;;) {
		serve_link(master, stop_fd, -1);
		int sig = take_signal(stop_fd);
		if (sig == SIGINT || sig == SIGTERM)
			kill(pid, sig);
		int status;
		if (waitpid(pid, &status, WNOHANG) == pid) {
			// Whatever it wrote last is still logged.
			serve_link(master, -1, 0);
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
	}
}

void serve_standing(int master, int stop_fd)
{
	for (;;) {
		serve_link(master, stop_fd, -1);
		int sig = take_signal(stop_fd);
		if (sig == SIGINT || sig == SIGTERM)
			return;
	}
}

} // namespace

int main(int argc, char *argv[])
{
	static const struct option options[] = {
		{"baud", required_argument, nullptr, 'b'},
		{"range", required_argument, nullptr, 'r'},
		{"latency", required_argument, nullptr, 'l'},
		{"echo", no_argument, nullptr, 'e'},
		{"silent", no_argument, nullptr, 's'},
		{"link", required_argument, nullptr, 'k'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	const char *link = nullptr;
	long long v;
	int c;
	while ((c = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
		switch (c) {
		case 'b':
			if (!parse_number(optarg, 0, 4000000, &v))
				usage();
			sim.byte_ns = v == 0 ? 0 : 10 * 1000000000LL / v;
			break;
		case 'r':
			if (!parse_range(optarg, the_rig))
				usage();
			break;
		case 'l':
			if (!parse_number(optarg, 0, 60000, &v))
				usage();
			sim.latency_ns = v * 1000000LL;
			break;
		case 'e':
			sim.echo = true;
			break;
		case 's':
			sim.silent = true;
			break;
		case 'k':
			link = optarg;
			break;
		case 'h':
			fputs(usage_text, stdout);
			return 0;
		default:
			usage();
		}
	}
	char *const *command = optind < argc ? argv + optind : nullptr;

	sigset_t blocked;
	int stop_fd = open_signals(&blocked);
	signal(SIGPIPE, SIG_IGN);
	int master, slave;
	char port[128];
	if (stop_fd < 0 || open_pty(&master, &slave, port, sizeof port) != 0) {
		fprintf(stderr, "zeduvar-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
		return 1;
	}
	if (link != nullptr && symlink(port, link) != 0) {
		fprintf(stderr, "zeduvar-sim: cannot link %s to %s: %s\n", link, port, strerror(errno));
		return 1;
	}

	start_log();
	int status = 0;
	if (command != nullptr) {
		status = run_command(master, stop_fd, start_command(command, port, &blocked));
	} else {
		printf("%s\n", port);
		fflush(stdout);
		serve_standing(master, stop_fd);
	}
	flush_pending();
	log_state(the_rig);
	if (link != nullptr)
		unlink(link);
	close(slave);
	close(master);
	return status;
}
