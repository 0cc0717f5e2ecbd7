// SPDX-License-Identifier: MIT
// The serial port a --tty client sees.
#include "share/tty_port.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {

// Every ioctl a serial program was seen to send, and those it may: the
// tty layer's and a UART driver's.
constexpr tty_ioctl_kind kinds[] = {
	{TCGETS, ARG_OUT, sizeof(struct termios)},
	{TCSETS, ARG_IN, sizeof(struct termios)},
	{TCSETSW, ARG_IN, sizeof(struct termios)},
	{TCSETSF, ARG_IN, sizeof(struct termios)},
	{TCGETS2, ARG_OUT, sizeof(struct termios2)},
	{TCSETS2, ARG_IN, sizeof(struct termios2)},
	{TCSETSW2, ARG_IN, sizeof(struct termios2)},
	{TCSETSF2, ARG_IN, sizeof(struct termios2)},
	{TIOCMGET, ARG_OUT, sizeof(int)},
	{TIOCMSET, ARG_IN, sizeof(int)},
	{TIOCMBIS, ARG_IN, sizeof(int)},
	{TIOCMBIC, ARG_IN, sizeof(int)},
	{TIOCEXCL, ARG_NONE, 0},
	{TIOCNXCL, ARG_NONE, 0},
	{TIOCGEXCL, ARG_OUT, sizeof(int)},
	{TCFLSH, ARG_VALUE, 0},
	{TCXONC, ARG_VALUE, 0},
	{TCSBRK, ARG_VALUE, 0},
	{TCSBRKP, ARG_VALUE, 0},
	{TIOCSBRK, ARG_NONE, 0},
	{TIOCCBRK, ARG_NONE, 0},
	{FIONREAD, ARG_OUT, sizeof(int)}, // TIOCINQ
	{TIOCOUTQ, ARG_OUT, sizeof(int)},
	{TIOCMIWAIT, ARG_VALUE, 0},
	{TIOCGICOUNT, ARG_OUT, sizeof(struct serial_icounter_struct)},
	{TIOCGSERIAL, ARG_OUT, sizeof(struct serial_struct)},
	{TIOCSSERIAL, ARG_IN, sizeof(struct serial_struct)},
	{TIOCGWINSZ, ARG_OUT, sizeof(struct winsize)},
	{TIOCSWINSZ, ARG_IN, sizeof(struct winsize)},
	{TIOCGETD, ARG_OUT, sizeof(int)},
	{TIOCSETD, ARG_IN, sizeof(int)},
};

// The B codes' speeds, by code: B0 to B38400, then CBAUDEX's B57600 on.
constexpr unsigned speeds[] = {0,       50,      75,      110,     134,     150,     200,
			       300,     600,     1200,    1800,    2400,    4800,    9600,
			       19200,   38400,   57600,   115200,  230400,  460800,  500000,
			       576000,  921600,  1000000, 1152000, 1500000, 2000000, 2500000,
			       3000000, 3500000, 4000000};
constexpr int CODES = sizeof speeds / sizeof speeds[0];

unsigned code_of(int i)
{
	return i < 16 ? static_cast<unsigned>(i) : CBAUDEX | static_cast<unsigned>(i - 15);
}

// The speed of B code bits, or -1 for BOTHER or a code there is none of.
long speed_of(unsigned bits)
{
	for (int i = 0; i < CODES; i++)
		if (code_of(i) == bits)
			return speeds[i];
	return -1;
}

// The B code of speed, or BOTHER when it has none.
unsigned code_for(unsigned speed)
{
	for (int i = 0; i < CODES; i++)
		if (speeds[i] == speed)
			return code_of(i);
	return BOTHER;
}

// Takes new settings as the kernel does: the speeds from the B codes, or
// from c_ospeed and c_ispeed where a code is BOTHER (termios2 alone can
// say one), and then the codes from the speeds, so that a program that
// set 9600 by number reads B9600 back through the old termios. An input
// speed of B0 means the output's.
void take_settings(tty_port &p, struct termios2 t, bool has_speeds)
{
	unsigned out_bits = t.c_cflag & CBAUD, in_bits = (t.c_cflag >> IBSHIFT) & CBAUD;
	long out = speed_of(out_bits), in = speed_of(in_bits);
	if (out < 0)
		out = has_speeds && out_bits == BOTHER ? t.c_ospeed : p.settings.c_ospeed;
	bool in_given = in_bits != B0;
	if (in < 0)
		in = has_speeds && in_bits == BOTHER ? t.c_ispeed : p.settings.c_ispeed;
	if (!in_given)
		in = out;
	t.c_ospeed = static_cast<speed_t>(out);
	t.c_ispeed = static_cast<speed_t>(in);
	t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
	t.c_cflag |= code_for(t.c_ospeed);
	if (in_given || t.c_ispeed != t.c_ospeed)
		t.c_cflag |= code_for(t.c_ispeed) << IBSHIFT;
	bool was_hung_up = p.settings.c_ospeed == 0;
	p.settings = t;
	// As a UART's driver does: B0 hangs up, and leaving it raises DTR,
	// and RTS where no flow control owns it.
	if (t.c_ospeed == 0)
		p.lines &= ~(TIOCM_DTR | TIOCM_RTS);
	else if (was_hung_up)
		p.lines |= TIOCM_DTR | ((t.c_cflag & CRTSCTS) ? 0 : TIOCM_RTS);
}

void put_int(void *out, int value)
{
	memcpy(out, &value, sizeof value);
}

int get_int(const void *in)
{
	int value;
	memcpy(&value, in, sizeof value);
	return value;
}

tty_reply set_settings(tty_port &p, unsigned cmd, const void *in)
{
	struct termios2 t = p.settings;
	bool two = cmd == TCSETS2 || cmd == TCSETSW2 || cmd == TCSETSF2;
	memcpy(&t, in, two ? sizeof(struct termios2) : sizeof(struct termios));
	int lines = p.lines;
	take_settings(p, t, two);
	int effects = TTY_SETTINGS | (lines != p.lines ? TTY_LINES : 0);
	if (cmd == TCSETSF || cmd == TCSETSF2)
		effects |= TTY_FLUSH_IN;
	return {0, 0, effects};
}

tty_reply set_lines(tty_port &p, unsigned cmd, int bits)
{
	constexpr int OWN = TIOCM_DTR | TIOCM_RTS;
	int lines = p.lines;
	if (cmd == TIOCMSET)
		p.lines = bits & OWN;
	else if (cmd == TIOCMBIS)
		p.lines |= bits & OWN;
	else
		p.lines &= ~(bits & OWN);
	return {0, 0, lines != p.lines ? TTY_LINES : 0};
}

tty_reply give(void *out, const void *what, size_t len)
{
	memcpy(out, what, len);
	return {0, len, 0};
}

// A canonical read's line ends at a newline or an end-of-line character.
bool ends_line(const tty_port &p, unsigned char c)
{
	const cc_t *cc = p.settings.c_cc;
	return c == '\n' || (cc[VEOL] != 0 && c == cc[VEOL]) || (cc[VEOL2] != 0 && c == cc[VEOL2]);
}

// The length of the first whole line held, its end included, or 0.
size_t line_held(const tty_port &p, const unsigned char *bytes, size_t held)
{
	for (size_t i = 0; i < held; i++)
		if (ends_line(p, bytes[i]))
			return i + 1;
	return 0;
}

constexpr int64_t DECISECOND_NS = 100000000;

} // namespace

void open_tty_port(tty_port &p)
{
	p = {};
	struct termios2 &t = p.settings;
	t.c_cflag = B9600 | CS8 | CREAD | CLOCAL | HUPCL;
	t.c_ispeed = t.c_ospeed = 9600;
	t.c_cc[VMIN] = 1;
	// The C library's defaults for the control characters, for programs
	// that save the settings and put them back.
	t.c_cc[VINTR] = 003;
	t.c_cc[VQUIT] = 034;
	t.c_cc[VERASE] = 0177;
	t.c_cc[VKILL] = 025;
	t.c_cc[VEOF] = 004;
	t.c_cc[VSTART] = 021;
	t.c_cc[VSTOP] = 023;
	t.c_cc[VSUSP] = 032;
}

const tty_ioctl_kind *tty_ioctl_of(unsigned cmd)
{
	const tty_ioctl_kind *k = kinds;
	while (k < kinds + sizeof kinds / sizeof kinds[0] && k->cmd != cmd)
		k++;
	return k < kinds + sizeof kinds / sizeof kinds[0] ? k : nullptr;
}

bool tty_ioctl_retry(const tty_ioctl_kind &k, size_t in_size, size_t out_size, size_t *in,
		     size_t *out)
{
	*in = k.arg == ARG_IN || k.arg == ARG_INOUT ? k.size : 0;
	*out = k.arg == ARG_OUT || k.arg == ARG_INOUT ? k.size : 0;
	return in_size < *in || out_size < *out;
}

tty_reply tty_ioctl(tty_port &p, const tty_ioctl_kind &k, uint64_t value, const void *in,
		    size_t in_len, void *out, size_t held, size_t writing)
{
	if ((k.arg == ARG_IN || k.arg == ARG_INOUT) && in_len < k.size)
		return {EFAULT, 0, 0};
	switch (k.cmd) {
	case TCGETS:
		return give(out, &p.settings, sizeof(struct termios));
	case TCGETS2:
		return give(out, &p.settings, sizeof(struct termios2));
	case TCSETS:
	case TCSETSW:
	case TCSETSF:
	case TCSETS2:
	case TCSETSW2:
	case TCSETSF2:
		return set_settings(p, k.cmd, in);
	case TIOCMGET:
		put_int(out, p.lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
		return {0, sizeof(int), 0};
	case TIOCMSET:
	case TIOCMBIS:
	case TIOCMBIC:
		return set_lines(p, k.cmd, get_int(in));
	case TIOCEXCL:
	case TIOCNXCL:
		p.exclusive = k.cmd == TIOCEXCL;
		return {0, 0, 0};
	case TIOCGEXCL:
		put_int(out, p.exclusive ? 1 : 0);
		return {0, sizeof(int), 0};
	case TCFLSH:
		if (value > TCIOFLUSH)
			return {EINVAL, 0, 0};
		return {0, 0,
			(value != TCOFLUSH ? TTY_FLUSH_IN : 0) |
				(value != TCIFLUSH ? TTY_FLUSH_OUT : 0)};
	case TCXONC:
		return {value > TCION ? EINVAL : 0, 0, 0};
	case TIOCMIWAIT:
		// CTS, DSR and CD stay up, and a ring never comes: a program
		// waiting for them waits until it is interrupted, as on a real
		// port whose far end stays still.
		return {0, 0, TTY_WAIT_LINES};
	case FIONREAD:
	case TIOCOUTQ: {
		size_t n = k.cmd == FIONREAD ? held : writing;
		put_int(out, static_cast<int>(n));
		return {0, sizeof(int), 0};
	}
	case TIOCGICOUNT: {
		struct serial_icounter_struct counts = {};
		return give(out, &counts, sizeof counts);
	}
	case TIOCGSERIAL: {
		struct serial_struct s = {};
		s.type = PORT_UNKNOWN;
		s.flags = p.serial_flags;
		s.baud_base = 115200;
		s.close_delay = 50;
		s.closing_wait = ASYNC_CLOSING_WAIT_NONE;
		return give(out, &s, sizeof s);
	}
	case TIOCSSERIAL: {
		struct serial_struct s;
		memcpy(&s, in, sizeof s);
		p.serial_flags = static_cast<int>(static_cast<unsigned>(s.flags) & ASYNC_USR_MASK);
		return {0, 0, 0};
	}
	case TIOCGWINSZ: {
		struct winsize w = {};
		return give(out, &w, sizeof w);
	}
	case TIOCGETD:
		put_int(out, N_TTY);
		return {0, sizeof(int), 0};
	case TIOCSETD:
		return {get_int(in) == N_TTY ? 0 : EINVAL, 0, 0};
	default:
		// Taken and ignored, on purpose: the break ioctls, and a window
		// size, which a serial line has no use for.
		return {0, 0, 0};
	}
}

unsigned tty_speed(const tty_port &p)
{
	return p.settings.c_ospeed;
}

read_plan tty_read(const tty_port &p, const unsigned char *bytes, size_t held, size_t size,
		   bool nonblock, int64_t started, int64_t last, int64_t now)
{
	size_t most = held < size ? held : size;
	if (p.settings.c_lflag & ICANON) {
		size_t line = line_held(p, bytes, held);
		if (line > 0 || held >= size)
			return {READ_NOW, line > 0 && line < size ? line : size, 0};
		return {nonblock ? READ_AGAIN : READ_WAIT, 0, 0};
	}
	if (nonblock)
		return {most > 0 ? READ_NOW : READ_AGAIN, most, 0};
	size_t min = p.settings.c_cc[VMIN];
	int64_t time = p.settings.c_cc[VTIME] * DECISECOND_NS;
	if (min == 0) {
		// A timeout from the read's start, or none at all.
		if (most > 0 || time == 0 || now >= started + time)
			return {READ_NOW, most, 0};
		return {READ_WAIT, 0, started + time};
	}
	if (most >= (min < size ? min : size))
		return {READ_NOW, most, 0};
	// With VTIME, a timer between bytes, from the first one on.
	if (time == 0 || held == 0)
		return {READ_WAIT, 0, 0};
	if (now >= last + time)
		return {READ_NOW, most, 0};
	return {READ_WAIT, 0, last + time};
}

bool tty_readable(const tty_port &p, const unsigned char *bytes, size_t held)
{
	if (p.settings.c_lflag & ICANON)
		return line_held(p, bytes, held) > 0;
	size_t min = p.settings.c_cc[VMIN];
	size_t need = min > 0 && p.settings.c_cc[VTIME] == 0 ? min : 1;
	return held >= need;
}

ptt_step tty_ptt_step(tty_ptt &t, int lines, int64_t now)
{
	bool up = t.line != 0 && (lines & t.line) != 0;
	t.due = 0;
	if (up == t.raised)
		return PTT_STAY;
	if (!up) {
		t.raised = false;
		return PTT_LOWERED;
	}
	if (now < t.opened_at + t.quiet_ns) {
		t.due = t.opened_at + t.quiet_ns;
		return PTT_STAY;
	}
	t.raised = true;
	return PTT_RAISED;
}
