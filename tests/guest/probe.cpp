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
#include "spawn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char *label;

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
	std::vector<std::string> args;
	for (; *argv != nullptr; argv++)
		args.push_back(*argv);
	program p = start_program(args);
	program_result r = finish_program(p, limit_ms / 1000);
	return "status=" + std::to_string(r.status) +
	       " ms=" + std::to_string(static_cast<long>(r.seconds * 1000)) +
	       " out=" + escape(r.out) + " err=" + escape(r.err);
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
