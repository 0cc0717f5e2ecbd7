// SPDX-License-Identifier: MIT
// The serial port a --tty client sees, without a device: how each ioctl's
// argument is asked for and read, the settings and lines a program gets
// back, when a read is answered, and when a PTT line counts as raised.
#include "share/tty_port.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>

namespace {

constexpr int64_t MS = 1000000;

struct decode_case {
	const char *name;
	unsigned cmd;
	tty_arg arg;
	size_t size;
};

// The kernel gives an unrestricted ioctl no memory at first: a pointer's
// is asked for, in or out, by its size; a value comes as the argument.
TEST(TtyPort, IoctlArgumentsAreAskedForBySize)
{
	const decode_case cases[] = {
		{"TCGETS", TCGETS, ARG_OUT, 36},
		{"TCSETSF", TCSETSF, ARG_IN, 36},
		{"TCGETS2", TCGETS2, ARG_OUT, 44},
		{"TCSETSW2", TCSETSW2, ARG_IN, 44},
		{"TIOCMGET", TIOCMGET, ARG_OUT, sizeof(int)},
		{"TIOCMBIS", TIOCMBIS, ARG_IN, sizeof(int)},
		{"TIOCINQ", TIOCINQ, ARG_OUT, sizeof(int)},
		{"TIOCGSERIAL", TIOCGSERIAL, ARG_OUT, sizeof(struct serial_struct)},
		{"TIOCSSERIAL", TIOCSSERIAL, ARG_IN, sizeof(struct serial_struct)},
		{"TIOCGICOUNT", TIOCGICOUNT, ARG_OUT, sizeof(struct serial_icounter_struct)},
		{"TCFLSH", TCFLSH, ARG_VALUE, 0},
		{"TCSBRK", TCSBRK, ARG_VALUE, 0},
		{"TIOCMIWAIT", TIOCMIWAIT, ARG_VALUE, 0},
		{"TIOCEXCL", TIOCEXCL, ARG_NONE, 0},
		{"TIOCSBRK", TIOCSBRK, ARG_NONE, 0},
	};
	for (const decode_case &c : cases) {
		// As the session gets it: an int, which TCGETS2's number
		// overflows.
		int as_sent = static_cast<int>(c.cmd);
		const tty_ioctl_kind *k = tty_ioctl_of(static_cast<unsigned>(as_sent));
		ASSERT_NE(k, nullptr) << c.name;
		EXPECT_EQ(k->arg, c.arg) << c.name;
		size_t in = 99, out = 99;
		bool pointer = c.arg == ARG_IN || c.arg == ARG_OUT;
		EXPECT_EQ(tty_ioctl_retry(*k, 0, 0, &in, &out), pointer) << c.name;
		EXPECT_EQ(in, c.arg == ARG_IN ? c.size : 0) << c.name;
		EXPECT_EQ(out, c.arg == ARG_OUT ? c.size : 0) << c.name;
		// Asked again with the memory, it is answered.
		EXPECT_FALSE(tty_ioctl_retry(*k, in, out, &in, &out)) << c.name;
	}
	// No tty layer: what is not a serial port's is ENOTTY, never a wait.
	for (unsigned cmd : {static_cast<unsigned>(TIOCSCTTY), static_cast<unsigned>(TIOCGPGRP),
			     static_cast<unsigned>(TCGETA), static_cast<unsigned>(TIOCGRS485),
			     0x1234u, 0xffffffffu})
		EXPECT_EQ(tty_ioctl_of(cmd), nullptr) << std::hex << cmd;
}

struct port_fixture {
	tty_port p;
	unsigned char out[128];
	port_fixture() { open_tty_port(p); }
	tty_reply call(unsigned cmd, const void *in = nullptr, size_t in_len = 0,
		       uint64_t value = 0, size_t held = 0, size_t writing = 0)
	{
		memset(out, 0xa5, sizeof out);
		const tty_ioctl_kind *k = tty_ioctl_of(cmd);
		EXPECT_NE(k, nullptr);
		return tty_ioctl(p, *k, value, in, in_len, out, held, writing);
	}
	int out_int() const
	{
		int v;
		memcpy(&v, out, sizeof v);
		return v;
	}
	int modem()
	{
		EXPECT_EQ(call(TIOCMGET).out_len, sizeof(int));
		return out_int();
	}
	tty_reply lines(unsigned cmd, int bits) { return call(cmd, &bits, sizeof bits); }
	struct termios2 get2()
	{
		struct termios2 t;
		EXPECT_EQ(call(TCGETS2).out_len, sizeof t);
		memcpy(&t, out, sizeof t);
		return t;
	}
	struct termios get1()
	{
		struct termios t;
		EXPECT_EQ(call(TCGETS).out_len, sizeof t);
		memcpy(&t, out, sizeof t);
		return t;
	}
};

// A quiet open: both lines low, the far end's lines up; the client's own
// lines are only its own, and B0 hangs up as on a UART.
TEST(TtyPort, ModemLinesAreTheClientsOwn)
{
	port_fixture f;
	const int far = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
	EXPECT_EQ(f.modem(), far);
	EXPECT_EQ(f.lines(TIOCMBIS, TIOCM_RTS).effects, TTY_LINES);
	EXPECT_EQ(f.modem(), far | TIOCM_RTS);
	EXPECT_EQ(f.lines(TIOCMBIS, TIOCM_RTS).effects, 0) << "no change, no news";
	// The far end's lines cannot be set; only DTR and RTS are kept.
	f.lines(TIOCMSET, TIOCM_DTR | TIOCM_CTS | TIOCM_RI);
	EXPECT_EQ(f.modem(), far | TIOCM_DTR);
	f.lines(TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
	EXPECT_EQ(f.modem(), far);
	EXPECT_EQ(f.call(TIOCMBIS, "ab", 2).error, EFAULT) << "short memory";

	f.lines(TIOCMSET, TIOCM_DTR | TIOCM_RTS);
	struct termios2 t = f.get2();
	t.c_cflag = (t.c_cflag & ~CBAUD) | B0;
	EXPECT_EQ(f.call(TCSETS2, &t, sizeof t).effects, TTY_SETTINGS | TTY_LINES);
	EXPECT_EQ(f.modem(), far);
	t.c_cflag = (t.c_cflag & ~CBAUD) | B4800 | CRTSCTS;
	f.call(TCSETS2, &t, sizeof t);
	EXPECT_EQ(f.modem(), far | TIOCM_DTR) << "RTS is the flow control's";
}

struct speed_case {
	const char *name;
	bool two;       // set through termios2
	unsigned cflag; // its speed bits
	unsigned ispeed, ospeed;
	unsigned bits;  // the speed bits read back
	unsigned speed; // the output speed read back
	unsigned in;    // the input speed read back
};

// The settings are kept as set, character size and parity too, and the
// speeds as the kernel gives them back: a speed by number that has a B
// code reads as that code through the old termios.
TEST(TtyPort, SettingsComeBackAsSet)
{
	const speed_case cases[] = {
		{"B4800", false, B4800, 0, 0, B4800, 4800, 4800},
		{"B115200", true, B115200, 0, 0, B115200, 115200, 115200},
		{"Bother4800IsB4800", true, BOTHER, 4800, 4800, B4800, 4800, 4800},
		{"Bother250000", true, BOTHER, 250000, 250000, BOTHER, 250000, 250000},
		{"InputApart", true, B9600 | (B1200 << IBSHIFT), 0, 0, B9600 | (B1200 << IBSHIFT),
		 9600, 1200},
		{"BotherInOldTermiosKeepsSpeed", false, BOTHER, 0, 0, B9600, 9600, 9600},
	};
	for (const speed_case &c : cases) {
		port_fixture f;
		struct termios2 t = f.get2();
		t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE)) | c.cflag | CS7 |
			    PARENB | CSTOPB;
		t.c_iflag = IGNPAR;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 5;
		t.c_ispeed = c.ispeed;
		t.c_ospeed = c.ospeed;
		EXPECT_EQ(f.call(c.two ? TCSETSW2 : TCSETSW, &t, c.two ? 44 : 36).error, 0);
		struct termios2 back = f.get2();
		EXPECT_EQ(back.c_cflag & (CBAUD | (CBAUD << IBSHIFT)), c.bits) << c.name;
		EXPECT_EQ(back.c_cflag & (CSIZE | PARENB | CSTOPB), CS7 | PARENB | CSTOPB)
			<< c.name;
		EXPECT_EQ(back.c_iflag, static_cast<tcflag_t>(IGNPAR)) << c.name;
		EXPECT_EQ(back.c_cc[VTIME], 5) << c.name;
		EXPECT_EQ(back.c_ospeed, c.speed) << c.name;
		EXPECT_EQ(back.c_ispeed, c.in) << c.name;
		EXPECT_EQ(tty_speed(f.p), c.speed) << c.name;
		struct termios old = f.get1();
		EXPECT_EQ(memcmp(&old, &back, sizeof old), 0) << c.name;
	}
	port_fixture f;
	struct termios2 t = f.get2();
	EXPECT_EQ(t.c_cflag & (CBAUD | CSIZE | CREAD | CLOCAL), B9600 | CS8 | CREAD | CLOCAL);
	EXPECT_EQ(t.c_lflag, 0U) << "raw, as the ptys are";
	EXPECT_EQ(f.call(TCSETSF, &t, 36).effects, TTY_SETTINGS | TTY_FLUSH_IN);
}

struct value_case {
	const char *name;
	unsigned cmd;
	uint64_t value;
	int error;
	int effects;
};

TEST(TtyPort, ValueIoctlsAnswerAsASerialPort)
{
	const value_case cases[] = {
		{"FlushIn", TCFLSH, TCIFLUSH, 0, TTY_FLUSH_IN},
		{"FlushOut", TCFLSH, TCOFLUSH, 0, TTY_FLUSH_OUT},
		{"FlushBoth", TCFLSH, TCIOFLUSH, 0, TTY_FLUSH_IN | TTY_FLUSH_OUT},
		{"FlushWhat", TCFLSH, 3, EINVAL, 0},
		{"FlowOff", TCXONC, TCOOFF, 0, 0},
		{"FlowWhat", TCXONC, 4, EINVAL, 0},
		{"Break", TCSBRK, 0, 0, 0},
		{"Drain", TCSBRK, 1, 0, 0},
		{"BreakOn", TIOCSBRK, 0, 0, 0},
		{"WaitForLines", TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR, 0, TTY_WAIT_LINES},
	};
	for (const value_case &c : cases) {
		port_fixture f;
		tty_reply r = f.call(c.cmd, nullptr, 0, c.value);
		EXPECT_EQ(r.error, c.error) << c.name;
		EXPECT_EQ(r.effects, c.effects) << c.name;
		EXPECT_EQ(r.out_len, 0U) << c.name;
	}
	port_fixture f;
	EXPECT_EQ(f.call(TIOCEXCL).error, 0);
	EXPECT_EQ(f.call(TIOCGEXCL).out_len, sizeof(int));
	EXPECT_EQ(f.out_int(), 1);
	f.call(FIONREAD, nullptr, 0, 0, 17, 3);
	EXPECT_EQ(f.out_int(), 17);
	f.call(TIOCOUTQ, nullptr, 0, 0, 17, 3);
	EXPECT_EQ(f.out_int(), 3);
	// Low latency is kept as set, as pyserial asks for it.
	struct serial_struct s;
	f.call(TIOCGSERIAL);
	memcpy(&s, f.out, sizeof s);
	EXPECT_EQ(s.flags & ASYNC_LOW_LATENCY, 0);
	s.flags |= ASYNC_LOW_LATENCY;
	EXPECT_EQ(f.call(TIOCSSERIAL, &s, sizeof s).error, 0);
	f.call(TIOCGSERIAL);
	memcpy(&s, f.out, sizeof s);
	EXPECT_EQ(s.flags & ASYNC_LOW_LATENCY, ASYNC_LOW_LATENCY);
	int discipline = 2;
	EXPECT_EQ(f.call(TIOCSETD, &discipline, sizeof discipline).error, EINVAL);
}

struct read_case {
	const char *name;
	int vmin, vtime;
	bool canonical, nonblock;
	std::string held;
	size_t size;
	int64_t since_start, since_last; // ms
	read_step step;
	size_t count;
	int64_t due; // ms from now, -1 for none
};

// VMIN and VTIME as n_tty reads them, non-blocking reads, and canonical
// lines; started and the newest byte count back from now.
TEST(TtyPort, ReadsWaitAsOnATty)
{
	const read_case cases[] = {
		{"Min1", 1, 0, false, false, "OK", 10, 0, 0, READ_NOW, 2, -1},
		{"Min1Empty", 1, 0, false, false, "", 10, 0, 0, READ_WAIT, 0, -1},
		{"Min1SmallRead", 1, 0, false, false, "OK\r\n", 3, 0, 0, READ_NOW, 3, -1},
		{"Min4Short", 4, 0, false, false, "OK\r", 10, 0, 0, READ_WAIT, 0, -1},
		{"Min4ReadOf2", 4, 0, false, false, "OK\r", 2, 0, 0, READ_NOW, 2, -1},
		{"Poll00", 0, 0, false, false, "", 10, 0, 0, READ_NOW, 0, -1},
		{"Time5Empty", 0, 5, false, false, "", 10, 100, 0, READ_WAIT, 0, 400},
		{"Time5Over", 0, 5, false, false, "", 10, 500, 0, READ_NOW, 0, -1},
		{"Time5Byte", 0, 5, false, false, "O", 10, 100, 0, READ_NOW, 1, -1},
		{"Min4Time1Between", 4, 1, false, false, "OK", 10, 300, 40, READ_WAIT, 0, 60},
		{"Min4Time1Gap", 4, 1, false, false, "OK", 10, 300, 100, READ_NOW, 2, -1},
		{"Min4Time1NoneYet", 4, 1, false, false, "", 10, 300, 300, READ_WAIT, 0, -1},
		{"NonblockEmpty", 1, 0, false, true, "", 10, 0, 0, READ_AGAIN, 0, -1},
		{"NonblockMin4", 4, 0, false, true, "OK", 10, 0, 0, READ_NOW, 2, -1},
		{"LinePart", 1, 0, true, false, "AL~", 100, 0, 0, READ_WAIT, 0, -1},
		{"LineWhole", 1, 0, true, false, "OK\r\nAL", 100, 0, 0, READ_NOW, 4, -1},
		{"LineOverRead", 1, 0, true, false, "OK\r\n", 2, 0, 0, READ_NOW, 2, -1},
		{"LinePartNonblock", 1, 0, true, true, "AL~", 100, 0, 0, READ_AGAIN, 0, -1},
	};
	const int64_t now = 10000 * MS;
	for (const read_case &c : cases) {
		tty_port p;
		open_tty_port(p);
		p.settings.c_cc[VMIN] = static_cast<cc_t>(c.vmin);
		p.settings.c_cc[VTIME] = static_cast<cc_t>(c.vtime);
		if (c.canonical)
			p.settings.c_lflag |= ICANON;
		const unsigned char *bytes = reinterpret_cast<const unsigned char *>(c.held.data());
		read_plan r = tty_read(p, bytes, c.held.size(), c.size, c.nonblock,
				       now - c.since_start * MS, now - c.since_last * MS, now);
		EXPECT_EQ(r.step, c.step) << c.name;
		EXPECT_EQ(r.count, c.count) << c.name;
		EXPECT_EQ(r.due, c.due < 0 ? 0 : now + c.due * MS) << c.name;
	}
	tty_port p;
	open_tty_port(p);
	const unsigned char two[] = {'O', 'K'};
	EXPECT_FALSE(tty_readable(p, two, 0));
	EXPECT_TRUE(tty_readable(p, two, 1));
	p.settings.c_cc[VMIN] = 2;
	EXPECT_FALSE(tty_readable(p, two, 1)) << "poll waits for VMIN, as n_tty's does";
	p.settings.c_lflag |= ICANON;
	EXPECT_FALSE(tty_readable(p, two, 2)) << "no whole line";
}

// A raise within the quiet time after an open counts only if it stands
// then; after it, at once; a fall always.
TEST(TtyPort, QuietOpenLetsABriefRaisePass)
{
	tty_ptt t = {TIOCM_RTS, 1000 * MS, 100 * MS, false, 0};
	EXPECT_EQ(tty_ptt_step(t, TIOCM_RTS | TIOCM_DTR, 1001 * MS), PTT_STAY);
	EXPECT_EQ(t.due, 1100 * MS);
	EXPECT_EQ(tty_ptt_step(t, TIOCM_DTR, 1002 * MS), PTT_STAY) << "dropped at once";
	EXPECT_EQ(t.due, 0);
	EXPECT_EQ(tty_ptt_step(t, TIOCM_RTS, 1050 * MS), PTT_STAY);
	EXPECT_EQ(tty_ptt_step(t, TIOCM_RTS, 1100 * MS), PTT_RAISED) << "still up at its end";
	EXPECT_TRUE(t.raised);
	EXPECT_EQ(tty_ptt_step(t, TIOCM_RTS | TIOCM_DTR, 1200 * MS), PTT_STAY);
	EXPECT_EQ(tty_ptt_step(t, TIOCM_DTR, 1300 * MS), PTT_LOWERED) << "DTR is not its line";
	EXPECT_EQ(tty_ptt_step(t, TIOCM_RTS, 1400 * MS), PTT_RAISED) << "after it, at once";
	tty_ptt none = {0, 0, 0, false, 0};
	EXPECT_EQ(tty_ptt_step(none, TIOCM_RTS | TIOCM_DTR, 5000 * MS), PTT_STAY);
}

} // namespace
