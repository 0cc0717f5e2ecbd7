// SPDX-License-Identifier: MIT
// zeduvar-sim: a simulated transceiver on a pseudo-terminal, to try
// commands and scripts without a radio.
#include "common/out.h"
#include "sim/job.h"
#include "sim/model.h"
#include "sim/pty.h"
#include "sim/serve.h"
#include "sim/session.h"
#include "sim/tcp.h"
#include "sim/wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char usage_text[] =
	"Usage: zeduvar-sim [--baud N] [--range LO:HI] [--latency MS] [--echo] [--silent]\n"
	"                   [--link PATH | --tcp HOST:PORT] [-- COMMAND [ARG...]]\n"
	"       zeduvar-sim --help | --version\n"
	"Plays a transceiver on a new pseudo-terminal. With COMMAND, runs it with\n"
	"TARV_PORT set to the port and exits with its status; without, prints the\n"
	"port's path and serves until SIGINT, SIGTERM, SIGHUP or SIGQUIT. The wire\n"
	"log goes to stderr.\n"
	"  --baud N       line speed for the timing, 0 for none (default 9600)\n"
	"  --range LO:HI  frequencies accepted, in Hz (default 1:2147483647)\n"
	"  --latency MS   processing time before each answer\n"
	"  --echo         repeat every received line before answering\n"
	"  --silent       never answer\n"
	"  --link PATH    also make PATH a symlink to the port, removed on exit\n"
	"  --tcp HOST:PORT  serve TCP connections there instead of a pty, one at a\n"
	"                 time; prints the address bound (PORT 0 picks one) and\n"
	"                 gives it to COMMAND as ZEDUVAR_SIM_TCP\n"
	"  --help         print this text and exit\n"
	"  --version      print the version and exit\n";

constexpr int SIM_STATUS_USAGE = 2;

[[noreturn]] void usage()
{
	fputs(usage_text, stderr);
	exit(SIM_STATUS_USAGE);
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
	bool ok = parse_number(text, 0, 2147483647, &lo) &&
		  parse_number(colon + 1, 0, 2147483647, &hi);
	*colon = ':';
	if (!ok || lo > hi)
		return false;
	r.lo = lo;
	r.hi = hi;
	return true;
}

// "HOST:PORT" with a port number that TCP has.
bool valid_address(const char *host_port)
{
	const char *colon = strrchr(host_port, ':');
	long long port;
	return colon != nullptr && colon != host_port && parse_number(colon + 1, 0, 65535, &port);
}

// Only the link this run made is removed: whatever took the name since
// belongs to someone else.
void remove_link(const char *link, const char *port)
{
	char target[256];
	ssize_t n = readlink(link, target, sizeof target - 1);
	if (n < 0)
		return;
	target[n] = '\0';
	if (strcmp(target, port) == 0)
		unlink(link);
}

} // namespace

int main(int argc, char *argv[])
{
	fill_std_fds();
	static const struct option options[] = {
		{"baud", required_argument, nullptr, 'b'},
		{"range", required_argument, nullptr, 'r'},
		{"latency", required_argument, nullptr, 'l'},
		{"echo", no_argument, nullptr, 'e'},
		{"silent", no_argument, nullptr, 's'},
		{"link", required_argument, nullptr, 'k'},
		{"tcp", required_argument, nullptr, 't'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	const char *link = nullptr;
	const char *tcp = nullptr;
	long long v;
	int c;
	while ((c = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
		switch (c) {
		case 'b':
			if (!parse_number(optarg, 0, 4000000, &v))
				usage();
			the_options.byte_ns = v == 0 ? 0 : 10 * 1000000000LL / v;
			break;
		case 'r':
			if (!parse_range(optarg, the_rig))
				usage();
			break;
		case 'l':
			if (!parse_number(optarg, 0, 60000, &v))
				usage();
			the_options.latency_ns = v * 1000000LL;
			break;
		case 'e':
			the_options.echo = true;
			break;
		case 's':
			the_options.silent = true;
			break;
		case 'k':
			link = optarg;
			break;
		case 't':
			if (!valid_address(optarg))
				usage();
			tcp = optarg;
			break;
		case 'h':
			fputs(usage_text, stdout);
			return 0;
		case 'V':
			fputs("zeduvar-sim version " ZEDUVAR_VERSION
			      " - a simulated transceiver for zeduvar\n",
			      stdout);
			return 0;
		default:
			usage();
		}
	}
	char *const *command = optind < argc ? argv + optind : nullptr;
	if (link != nullptr && tcp != nullptr)
		usage();

	// The default 50 us of timer slack on every paced byte would add up to a
	// visibly slower line.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	// Started with SIGCHLD ignored, the command would be reaped unseen and
	// the run would never end.
	signal(SIGCHLD, SIG_DFL);
	sigset_t blocked;
	int wake_fd = open_signals(&blocked);
	signal(SIGPIPE, SIG_IGN);
	int master = -1, slave = -1, listen_fd = -1;
	char port[128];
	if (wake_fd < 0) {
		fprintf(stderr, "zeduvar-sim: cannot receive signals: %s\n", strerror(errno));
		return 1;
	}
	if (tcp != nullptr) {
		listen_fd = listen_tcp(tcp, port, sizeof port);
		if (listen_fd < 0)
			return 1;
	} else if (open_pty(&master, &slave, port, sizeof port) != 0) {
		fprintf(stderr, "zeduvar-sim: cannot open a pseudo-terminal: %s\n",
			strerror(errno));
		return 1;
	} else {
		// A radio's port neither echoes nor translates: "echo AL~WHO > PORT"
		// must not feed the answer back in as received bytes.
		struct termios t;
		if (tcgetattr(slave, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(slave, TCSANOW, &t);
		}
	}
	if (link != nullptr && symlink(port, link) != 0) {
		fprintf(stderr, "zeduvar-sim: cannot link %s to %s: %s\n", link, port,
			strerror(errno));
		return 1;
	}

	start_log();
	pid_t pid = 0;
	if (tcp != nullptr || command == nullptr) {
		printf("%s\n", port);
		fflush(stdout);
	}
	if (command != nullptr)
		pid = start_job(command, tcp ? nullptr : port, tcp ? port : nullptr, &blocked);
	if (pid < 0)
		fprintf(stderr, "zeduvar-sim: cannot run %s: %s\n", command[0], strerror(errno));
	int status = pid < 0 ? 1 : serve_session(master, listen_fd, wake_fd, pid);
	flush_pending();
	char state[STATE_MAX];
	write_all(2, state, format_state(the_rig, state));
	if (link != nullptr)
		remove_link(link, port);
	if (listen_fd >= 0)
		close(listen_fd);
	if (master >= 0) {
		close(slave);
		close(master);
	}
	return status;
}
