// SPDX-License-Identifier: MIT
// The tool on a radio on the network, side by side in one run: one
// acknowledged freq command over tcp: and rfc2217: to Debian's ser2net in
// front of the simulated transceiver at 9600 baud, through the socat
// recipe (a local pty that socat keeps connected to ser2net), over tcp:
// to zeduvar-share's --listen in front of another, and on the simulator's
// own pty, beside the round trip of the loopback address.
//
// Usage: zeduvar-net-bench [--runs N]
#include "kit.h"
#include "net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// freq 14.2's text, CR LF and the answer on the wire.
constexpr size_t COMMAND_LEN = sizeof "AL~RW_RXF14200000" - 1;
const double FLOOR_MS = (COMMAND_LEN + 2 + 4) * 10 * 1000.0 / 9600;

// Starts argv with stdout to a pipe, stderr to /dev/null; *out is the
// pipe's read end.
pid_t start(const std::vector<std::string> &argv, int *out)
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		setpgid(0, 0);
		std::vector<char *> args = exec_args(argv);
		execvp(args[0], args.data());
		_exit(127);
	}
	close(p[1]);
	*out = p[0];
	return pid;
}

// A simulator on a pty of its own at 9600 baud; *pty its path.
pid_t start_sim(std::string *pty)
{
	int out;
	pid_t pid = start({ZEDUVAR_SIM_BIN, "--baud", "9600"}, &out);
	char line[128] = {0};
	ssize_t n = read(out, line, sizeof line - 1);
	close(out);
	if (n <= 0 || strchr(line, '\n') == nullptr)
		return -1;
	*strchr(line, '\n') = '\0';
	*pty = line;
	return pid;
}

// Starts zeduvar-share on pty with one --listen on a free port of the
// loopback address; *address is its "127.0.0.1:PORT", as it says once
// ready ("listen ..." lines, then "port ...").
pid_t start_share(const std::string &pty, std::string *address)
{
	int out;
	pid_t pid = start({ZEDUVAR_SHARE_BIN, "-p", pty, "--listen", "127.0.0.1:0"}, &out);
	std::string said;
	char buf[256];
	while (said.find("\nport ") == std::string::npos) {
		struct pollfd p = {out, POLLIN, 0};
		ssize_t n = poll(&p, 1, 5000) == 1 ? read(out, buf, sizeof buf) : 0;
		if (n <= 0)
			break;
		said.append(buf, static_cast<size_t>(n));
	}
	close(out);
	size_t at = said.find("listen 127.0.0.1:");
	if (at == std::string::npos || said.find("\nport ") == std::string::npos)
		return -1;
	*address = said.substr(at + 7, said.find('\n', at) - at - 7);
	return pid;
}

bool wait_for_port(int port)
{
	int fd = connect_to(port, 5);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

// The round trip of one byte over a TCP connection on the loopback
// address, as both ends send at once (TCP_NODELAY): the median of 200.
double loopback_round_trip_ms()
{
	int port = -1;
	int listener = listen_loopback(&port);
	if (listener < 0)
		return -1;
	pid_t echo = fork();
	if (echo == 0) {
		int fd = accept(listener, nullptr, nullptr);
		int on = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
		char c;
		while (read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1)
			;
		_exit(0);
	}
	close(listener);
	int fd = connect_to(port, 5);
	int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	std::vector<double> trips;
	for (int i = 0; i < 200 && fd >= 0; i++) {
		char c = 'x';
		double t0 = now_ms();
		if (write(fd, &c, 1) != 1 || read(fd, &c, 1) != 1)
			break;
		trips.push_back(now_ms() - t0);
	}
	if (fd >= 0)
		close(fd);
	waitpid(echo, nullptr, 0);
	return median(trips);
}

struct contender {
	const char *name;
	std::vector<std::string> argv;
	std::vector<double> wall;
	int failures = 0;
};

} // namespace

int main(int argc, char *argv[])
{
	int rounds = bench_rounds(argc, argv, 40);
	if (rounds < 0)
		return 2;
	if (system("command -v ser2net >/dev/null 2>&1 && command -v socat >/dev/null 2>&1") != 0) {
		printf("zeduvar-net-bench: needs ser2net and socat; nothing measured\n");
		return 0;
	}
	std::vector<pid_t> started;
	// One simulator for each way in, so that no run waits for another's
	// holder: the local pty, ser2net's raw and RFC 2217 accepters, the
	// raw accepter that socat keeps connected, and zeduvar-share.
	std::string ptys[5];
	for (std::string &pty : ptys) {
		pid_t sim = start_sim(&pty);
		if (sim < 0) {
			fprintf(stderr, "zeduvar-net-bench: the simulator did not start\n");
			return 1;
		}
		started.push_back(sim);
	}
	int ports[3] = {free_tcp_port(), free_tcp_port(), free_tcp_port()};
	std::string pid_file = "/tmp/zeduvar-net-bench." + std::to_string(getpid()) + ".pid";
	std::vector<std::string> server = {"ser2net", "-n", "-d", "-P", pid_file};
	const char *accepters[3] = {"tcp", "telnet(rfc2217),tcp", "tcp"};
	for (int i = 0; i < 3; i++) {
		server.insert(server.end(),
			      {"-Y", "connection: &c" + std::to_string(i), "-Y",
			       std::string("  accepter: ") + accepters[i] + ",127.0.0.1," +
				       std::to_string(ports[i]),
			       "-Y", "  connector: serialdev," + ptys[i + 1] + ",9600n81,local",
			       "-Y", "  options:", "-Y", "    chardelay: false"});
	}
	int out;
	started.push_back(start(server, &out));
	close(out);
	for (int port : ports)
		if (!wait_for_port(port)) {
			fprintf(stderr, "zeduvar-net-bench: ser2net did not start\n");
			return 1;
		}
	std::string link = "/tmp/zeduvar-net-bench-rig." + std::to_string(getpid());
	started.push_back(start({"socat", "pty,link=" + link + ",rawer",
				 "tcp:127.0.0.1:" + std::to_string(ports[2])},
				&out));
	close(out);
	for (int i = 0; i < 250 && access(link.c_str(), F_OK) != 0; i++)
		usleep(20000);
	std::string shared;
	pid_t share = start_share(ptys[4], &shared);
	if (share < 0) {
		fprintf(stderr, "zeduvar-net-bench: zeduvar-share did not start\n");
		return 1;
	}
	started.push_back(share);

	const std::string tool = ZEDUVAR_BIN;
	std::vector<contender> all = {
		{"/bin/true", {"/bin/true"}, {}, 0},
		{"local pty", {tool, "-p", ptys[0], "freq", "14.2"}, {}, 0},
		{"tcp: to ser2net",
		 {tool, "-p", "tcp:127.0.0.1:" + std::to_string(ports[0]), "freq", "14.2"},
		 {},
		 0},
		{"rfc2217: to ser2net",
		 {tool, "-p", "rfc2217:127.0.0.1:" + std::to_string(ports[1]), "freq", "14.2"},
		 {},
		 0},
		{"socat pty to ser2net", {tool, "-p", link, "freq", "14.2"}, {}, 0},
		{"tcp: to zeduvar-share --listen",
		 {tool, "-p", "tcp:" + shared, "freq", "14.2"},
		 {},
		 0},
	};
	// A first run of each, unmeasured: ser2net opens each device once.
	for (contender &c : all)
		run(c.argv);
	for (int r = 0; r < rounds; r++)
		for (contender &c : all) {
			sample s = run(c.argv);
			if (s.status != 0)
				c.failures++;
			else
				c.wall.push_back(s.wall_ms);
		}
	double trip = loopback_round_trip_ms();

	printf("One acknowledged `freq 14.2` at 9600 baud (wire floor %.2f ms), %d runs each; "
	       "ser2net with chardelay off; loopback round trip %.3f ms.\n\n",
	       FLOOR_MS, rounds, trip);
	printf("| contender | median ms | min ms | / (local pty + round trip) | failed |\n");
	printf("|---|---:|---:|---:|---:|\n");
	double local = median(all[1].wall);
	for (const contender &c : all) {
		double mn = c.wall.empty() ? 0 : c.wall[0];
		for (double w : c.wall)
			mn = w < mn ? w : mn;
		printf("| %s | %.2f | %.2f | %.3f | %d |\n", c.name, median(c.wall), mn,
		       median(c.wall) / (local + trip), c.failures);
	}
	printf("\ntarget: at most 1.02 x (local pty + round trip)\n");

	for (pid_t pid : started)
		kill(-pid, SIGTERM);
	for (pid_t pid : started)
		waitpid(pid, nullptr, 0);
	unlink(pid_file.c_str());
	return 0;
}
