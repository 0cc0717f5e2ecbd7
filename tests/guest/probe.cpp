// SPDX-License-Identifier: MIT
// line_probe: the guest's hands and eyes on a serial line. Every report is
// one line on stdout, "@@ LABEL key=value ...", written in one piece so the
// console never splits it; the host parses and checks them.
//
//   line_probe LABEL run LIMIT_MS -- CMD...    status, time, stdout, stderr
//   line_probe LABEL watch DEV -- CMD...       the same, with DEV held open
//                                              meanwhile, then its modem lines
//   line_probe LABEL show DEV                  settings and modem lines
//   line_probe LABEL hold DEV MS               flock DEV for MS, then release
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char *label;

double now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Printable, with no spaces, so that a report splits on blanks.
std::string escape(const std::string &s)
{
	std::string e;
	for (unsigned char c : s) {
		char buf[8];
		if (c == '\r')
			e += "\\r";
		else if (c == '\n')
			e += "\\n";
		else if (c == '\\')
			e += "\\\\";
		else if (c <= ' ' || c >= 0x7f) {
			snprintf(buf, sizeof buf, "\\x%02x", c);
			e += buf;
		} else
			e += static_cast<char>(c);
	}
	return e.empty() ? "\"\"" : e;
}

void report(const std::string &fields)
{
	std::string line = "@@ " + std::string(label) + " " + fields + "\n";
	if (write(1, line.data(), line.size()) < 0)
		exit(3);
}

std::string modem_lines(int fd)
{
	int bits;
	if (ioctl(fd, TIOCMGET, &bits) != 0)
		return std::string("lines=error:") + strerror(errno);
	std::string s = "lines=";
	s += bits & TIOCM_DTR ? "dtr" : "-dtr";
	s += bits & TIOCM_RTS ? ",rts" : ",-rts";
	s += bits & TIOCM_CAR ? ",dcd" : ",-dcd";
	return s;
}

std::string settings(int fd)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		return std::string("flags=error:") + strerror(errno);
	struct {
		const char *name;
		tcflag_t *field;
		tcflag_t bit;
	} flags[] = {
		{"icrnl", &t.c_iflag, ICRNL},   {"ixon", &t.c_iflag, IXON},
		{"opost", &t.c_oflag, OPOST},   {"icanon", &t.c_lflag, ICANON},
		{"echo", &t.c_lflag, ECHO},     {"clocal", &t.c_cflag, CLOCAL},
		{"hupcl", &t.c_cflag, HUPCL},   {"crtscts", &t.c_cflag, CRTSCTS},
		{"parenb", &t.c_cflag, PARENB}, {"cstopb", &t.c_cflag, CSTOPB},
	};
	std::string s = "flags=";
	for (auto &f : flags) {
		if (s.size() > 6)
			s += ",";
		if ((*f.field & f.bit) == 0)
			s += "-";
		s += f.name;
	}
	s += (t.c_cflag & CSIZE) == CS8 ? ",cs8" : ",-cs8";
	s += cfgetospeed(&t) == B9600 ? " speed=9600" : " speed=other";
	s += " vmin=" + std::to_string(t.c_cc[VMIN]) + " vtime=" + std::to_string(t.c_cc[VTIME]);
	return s;
}

int open_line(const char *dev)
{
	int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		report(std::string("open=error:") + escape(strerror(errno)));
		exit(2);
	}
	return fd;
}

// Runs argv, collecting its output, and kills it after limit_ms.
std::string run(char **argv, double limit_ms)
{
	int out[2], err[2];
	if (pipe(out) != 0 || pipe(err) != 0)
		exit(3);
	double start = now_ms();
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	std::string text[2];
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_ends = 2;
	bool killed = false;
	while (open_ends > 0) {
		double left = limit_ms - (now_ms() - start);
		if (left <= 0 && !killed) {
			kill(pid, SIGKILL);
			killed = true;
		}
		if (poll(fds, 2, left > 0 ? static_cast<int>(left) + 1 : 100) < 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0)
				text[i].append(buf, static_cast<size_t>(n));
			else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_ends--;
			}
		}
	}
	int status;
	waitpid(pid, &status, 0);
	double ms = now_ms() - start;
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	if (killed)
		code = -1;
	return "status=" + std::to_string(code) + " ms=" + std::to_string(static_cast<long>(ms)) +
	       " out=" + escape(text[0]) + " err=" + escape(text[1]);
}

[[noreturn]] void usage()
{
	fputs("usage: line_probe LABEL run LIMIT_MS -- CMD... | watch DEV -- CMD... |"
	      " show DEV | hold DEV MS\n",
	      stderr);
	exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 4)
		usage();
	label = argv[1];
	std::string verb = argv[2];
	if (verb == "run" && argc > 5 && strcmp(argv[4], "--") == 0) {
		report(run(argv + 5, atof(argv[3])));
	} else if (verb == "watch" && argc > 5 && strcmp(argv[4], "--") == 0) {
		int fd = open_line(argv[3]);
		std::string ran = run(argv + 5, 30000);
		report(ran + " " + modem_lines(fd));
		close(fd);
	} else if (verb == "show") {
		int fd = open_line(argv[3]);
		report(settings(fd) + " " + modem_lines(fd));
		close(fd);
	} else if (verb == "hold" && argc == 5) {
		int fd = open_line(argv[3]);
		if (flock(fd, LOCK_EX) != 0)
			exit(3);
		report("held=1");
		usleep(static_cast<useconds_t>(atoi(argv[4])) * 1000);
		close(fd);
	} else {
		usage();
	}
	return 0;
}
