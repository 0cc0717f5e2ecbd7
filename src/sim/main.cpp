// SPDX-License-Identifier: MIT
// zeduvar-sim: a simulated transceiver on a pseudo-terminal, to try
// commands and scripts without a radio.
#include "common/out.h"
#include "sim/args.h"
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
#include <cstring>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char usage_text[] =
	"Usage: zeduvar-sim [--baud N] [--range LO:HI] [--latency MS] [--echo] [--silent]\n"
	"                   [--link PATH | --tcp HOST:PORT [--rfc2217]]\n"
	"                   [-- COMMAND [ARG...]]\n"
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
	"                 gives it to COMMAND as TARV_PORT=tcp:ADDRESS and\n"
	"                 ZEDUVAR_SIM_TCP\n"
	"  --rfc2217      with --tcp, speak telnet as an RFC 2217 server does and\n"
	"                 log what the client sets; TARV_PORT=rfc2217:ADDRESS\n"
	"  --help         print this text and exit\n"
	"  --version      print the version and exit\n";

// As the tool's and zeduvar-share's: a usage error.
constexpr int SIM_STATUS_USAGE = 10;

// Where the run serves: a pty, or a TCP listener; port is the name it
// goes by, the slave's path or the address bound.
struct sim_port {
	int master = -1, slave = -1, listen_fd = -1;
	char port[128] = "";
};

// Opens the pty, raw, or the TCP listener that a asks for, and makes its
// link. Returns 0, or -1 after a message; what it opened is closed by the
// exit that follows.
int open_sim_port(const sim_args &a, sim_port *p)
{
	if (a.tcp != nullptr) {
		p->listen_fd = listen_tcp(a.tcp, p->port, sizeof p->port);
		if (p->listen_fd < 0)
			return -1;
	} else if (open_pty(&p->master, &p->slave, p->port, sizeof p->port) != 0) {
		say("zeduvar-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
		return -1;
	} else {
		// A radio's port neither echoes nor translates: "echo AL~WHO > PORT"
		// must not feed the answer back in as received bytes.
		struct termios t;
		if (tcgetattr(p->slave, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(p->slave, TCSANOW, &t);
		}
		forget_exclusive_at_close(p->slave, p->port);
	}
	if (a.link != nullptr && symlink(p->port, a.link) != 0) {
		say("zeduvar-sim: cannot link %s to %s: %s\n", a.link, p->port, strerror(errno));
		return -1;
	}
	return 0;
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

// Removes the link and closes what open_sim_port opened.
void close_sim_port(const sim_args &a, sim_port *p)
{
	if (a.link != nullptr)
		remove_link(a.link, p->port);
	if (p->listen_fd >= 0)
		close(p->listen_fd);
	if (p->master >= 0) {
		close(p->slave);
		close(p->master);
	}
}

// Serves as a asks until the command or a signal ends the run, then logs
// the transceiver's final state. Returns the exit status.
int run(const sim_args &a)
{
	// The default 50 us of timer slack on every paced byte would add up to a
	// visibly slower line.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	// Started with SIGCHLD ignored, the command would be reaped unseen and
	// the run would never end.
	signal(SIGCHLD, SIG_DFL);
	sigset_t blocked;
	int wake_fd = open_signals(&blocked);
	signal(SIGPIPE, SIG_IGN);
	if (wake_fd < 0) {
		say("zeduvar-sim: cannot receive signals: %s\n", strerror(errno));
		return 1;
	}
	sim_port p;
	if (open_sim_port(a, &p) != 0)
		return 1;

	start_log();
	pid_t pid = 0;
	if (a.tcp != nullptr || a.command == nullptr) {
		printf("%s\n", p.port);
		fflush(stdout);
	}
	// The port as the tool takes it: a pty's path, or the address with its
	// kind.
	char port[sizeof p.port + 16];
	snprintf(port, sizeof port, "%s%s",
		 a.tcp == nullptr    ? ""
		 : a.options.rfc2217 ? "rfc2217:"
				     : "tcp:",
		 p.port);
	if (a.command != nullptr)
		pid = start_job(a.command, port, a.tcp ? p.port : nullptr, &blocked);
	if (pid < 0)
		say("zeduvar-sim: cannot run %s: %s\n", a.command[0], strerror(errno));
	sim_state s;
	s.options = a.options;
	s.radio = a.radio;
	int status = pid < 0 ? 1 : serve_session(s, p.master, p.listen_fd, wake_fd, pid);
	flush_pending(s);
	char state[STATE_MAX];
	write_all(2, state, format_state(s.radio, state));
	close_sim_port(a, &p);
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	fill_std_fds();
	sim_args a;
	switch (read_args(argc, argv, &a)) {
	case RUN:
		return run(a);
	case HELP:
		fputs(usage_text, stdout);
		return 0;
	case VERSION:
		fputs("zeduvar-sim version " ZEDUVAR_VERSION
		      " - a simulated transceiver for zeduvar\n",
		      stdout);
		return 0;
	case BAD:
		break;
	}
	return SIM_STATUS_USAGE;
}
