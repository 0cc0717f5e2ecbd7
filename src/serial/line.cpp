// SPDX-License-Identifier: MIT
// Serial line set-up.
#include "serial/line.h"

#include <cerrno>

void set_line(struct termios *t, speed_t speed, tcflag_t parity_bits)
{
	cfsetospeed(t, speed);
	cfsetispeed(t, speed);

	t->c_cflag &= ~(PARENB | PARODD);
	t->c_cflag |= CS8 | CREAD | CLOCAL;
	t->c_cflag |= parity_bits;
	t->c_cflag &= ~(CSTOPB | CRTSCTS);

	// Every translation that drops, adds or alters a received byte goes:
	// a fresh tty maps CR to LF, and "OK\r\n" would never be seen.
	tcflag_t alter = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
#ifdef IUCLC
	alter |= IUCLC;
#endif
	t->c_iflag &= ~(alter | IXON | IXOFF | IXANY);

	t->c_lflag = 0;
	t->c_oflag = 0;
	t->c_cc[VMIN] = 0;
	t->c_cc[VTIME] = 1;
}

namespace {

int failed(fault_hook told, port_trouble what)
{
	port_fault f;
	f.what = what;
	f.err = errno;
	hand_up(told, f);
	errno = f.err;
	return -1;
}

} // namespace

int configure_line(int fd, speed_t speed, tcflag_t parity_bits, fault_hook told)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		return failed(told, PORT_LINE_UNREAD);
	set_line(&t, speed, parity_bits);
	if (tcsetattr(fd, TCSANOW, &t) != 0)
		return failed(told, PORT_LINE_UNSET);
	return 0;
}

int set_read_timeout(int fd, int wait_for_byte, fault_hook told)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		return failed(told, PORT_TIMEOUT_UNREAD);
	t.c_cc[VMIN] = wait_for_byte ? 1 : 0;
	t.c_cc[VTIME] = 5;
	if (tcsetattr(fd, TCSANOW, &t) != 0)
		return failed(told, PORT_TIMEOUT_UNSET);
	return 0;
}

int set_up_line(int fd, fault_hook told)
{
	int line = configure_line(fd, B9600, 0, told);
	set_read_timeout(fd, 0, told);
	return line;
}
