// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// Runs a program on a new pty and keeps the master end, through which the test types, reads the
// echo and asks for the foreground group. start_on_terminal stores that master in p.terminal, so
// it must succeed before the other calls. signal_group alone goes by the program's pid instead.
program start_on_terminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
			  launch how)
{
	program p;
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0)
		return p;
	char path[128];
	int slave = -1;
	if (grantpt(master) == 0 && unlockpt(master) == 0 &&
	    ptsname_r(master, path, sizeof path) == 0)
		slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
	struct termios t;
	if (slave < 0 || tcgetattr(slave, &t) != 0) {
		close(master);
		if (slave >= 0)
			close(slave);
		return p;
	}
	// What the tests count on, whatever the kernel's defaults become.
	t.c_lflag |= ISIG | ICANON | ECHO;
	t.c_cc[VINTR] = static_cast<cc_t>(INTERRUPT_KEY[0]);
	t.c_cc[VQUIT] = static_cast<cc_t>(QUIT_KEY[0]);
	t.c_cc[VSUSP] = static_cast<cc_t>(SUSPEND_KEY[0]);
	tcsetattr(slave, TCSANOW, &t);
	how.terminal = slave;
	p = start_program(argv, env, how);
	// While this copy stays open, the master sees no hangup after the program's side has closed
	// the terminal.
	close(slave);
	if (p.pid < 0) {
		close(master);
		return p;
	}
	p.terminal = master;
	return p;
}

bool type_keys(const program &p, const std::string &keys)
{
	return write(p.terminal, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

int signal_group(const program &p, int sig)
{
	return kill(-p.pid, sig);
}

pid_t foreground_group(const program &p)
{
	// Linux answers this on the master with the slave's foreground group.
	return tcgetpgrp(p.terminal);
}

std::string read_terminal(program &p, const std::string &text, double timeout_s)
{
	return read_until(p.terminal, text, timeout_s);
}
