// SPDX-License-Identifier: MIT
// Serial line set-up.
#include "serial/line.h"

#include "common/out.h"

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

int configure_line(int fd, speed_t speed, tcflag_t parity_bits)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0) {
		say("%%Error %d from tcgetattr\n", errno);
		return -1;
	}
	set_line(&t, speed, parity_bits);
	if (tcsetattr(fd, TCSANOW, &t) != 0) {
		say("error %d from tcsetattr", errno);
		return -1;
	}
	return 0;
}

void set_read_timeout(int fd, int wait_for_byte)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0) {
		// Kept on purpose: the typo and the missing newline, as scripts
		// have always seen them.
		say("error %d from tggetattr", errno);
		return;
	}
	t.c_cc[VMIN] = wait_for_byte ? 1 : 0;
	t.c_cc[VTIME] = 5;
	if (tcsetattr(fd, TCSANOW, &t) != 0)
		say("error %d setting term attributes", errno);
}

int set_up_line(int fd)
{
	int line = configure_line(fd, B9600, 0);
	set_read_timeout(fd, 0);
	return line;
}
