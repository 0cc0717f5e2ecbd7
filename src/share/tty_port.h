// SPDX-License-Identifier: MIT
// The serial port a --tty client sees, with no I/O: its own settings,
// speed included, and its own DTR and RTS, which never reach the radio's
// port; the answers to the ioctls a serial program sends; when a read is
// answered, as a tty's line discipline would answer it; and when its PTT
// line counts as raised.
//
// It speaks the kernel's own structures (<asm/termbits.h>, the 36-byte
// termios and the 44-byte termios2), which cannot stand beside the C
// library's <termios.h>: only the CUSE device and its tests include it.
#pragma once

#include <asm/termbits.h>
#include <cstddef>
#include <cstdint>

struct tty_port {
	struct termios2 settings;
	int lines;        // TIOCM_DTR and TIOCM_RTS as the client set them
	bool exclusive;   // TIOCEXCL, which only one open at a time makes moot
	int serial_flags; // TIOCSSERIAL's, low latency among them, kept as set
};

// A port as it is when a program opens it: raw, 9600 baud, 8 bits, and
// both lines low (a quiet open: a real port would raise them).
void open_tty_port(tty_port &p);

// How an ioctl's argument reaches the device: none, the value itself, or
// memory of the caller's, read (in), written (out) or both, of size bytes.
enum tty_arg { ARG_NONE, ARG_VALUE, ARG_IN, ARG_OUT, ARG_INOUT };

struct tty_ioctl_kind {
	unsigned cmd;
	tty_arg arg;
	size_t size;
};

// The ioctl cmd as this port knows it, or nullptr: ENOTTY.
const tty_ioctl_kind *tty_ioctl_of(unsigned cmd);

// Whether an ioctl of kind k that came with in_size and out_size bytes of
// the caller's memory must be asked again with more: the kernel gives none
// at first, the tty ioctls' numbers carrying no size. Sets *in and *out to
// the bytes at the argument to ask for, in and out.
bool tty_ioctl_retry(const tty_ioctl_kind &k, size_t in_size, size_t out_size, size_t *in,
		     size_t *out);

// What an ioctl did besides its answer, for the device to act on.
enum tty_effect {
	TTY_LINES = 1,      // DTR or RTS changed
	TTY_FLUSH_IN = 2,   // the answers held are to be dropped
	TTY_FLUSH_OUT = 4,  // what the client wrote and is not yet taken, too
	TTY_WAIT_LINES = 8, // TIOCMIWAIT: waits for a change that never comes
	TTY_SETTINGS = 16,  // new settings, which may end a read's wait
};

struct tty_reply {
	int error;      // errno to answer, or 0
	size_t out_len; // bytes of out to give back
	int effects;    // tty_effect bits
};

// Carries out ioctl cmd of kind k on p: value is the argument's value,
// in the in_len bytes the caller's memory held (k->size for ARG_IN and
// ARG_INOUT), out room for k->size bytes. held and writing are the bytes
// waiting to be read and not yet taken from the client, for FIONREAD and
// TIOCOUTQ.
tty_reply tty_ioctl(tty_port &p, const tty_ioctl_kind &k, uint64_t value, const void *in,
		    size_t in_len, void *out, size_t held, size_t writing);

// The speed p's output runs at, in bits per second; 0 is B0.
unsigned tty_speed(const tty_port &p);

// How a read of size bytes goes, with held bytes waiting (bytes[0..held)).
enum read_step {
	READ_NOW,   // answer count bytes now (0 is an end of a wait, not of file)
	READ_AGAIN, // EAGAIN: non-blocking, nothing to give
	READ_WAIT,  // keep it until more comes, or until due when due is not 0
};

struct read_plan {
	read_step step;
	size_t count;
	int64_t due;
};

// The rule of VMIN and VTIME, or of a canonical line: started is when the
// read came, last the time of the newest byte held.
read_plan tty_read(const tty_port &p, const unsigned char *bytes, size_t held, size_t size,
		   bool nonblock, int64_t started, int64_t last, int64_t now);

// Whether poll says readable with held bytes waiting.
bool tty_readable(const tty_port &p, const unsigned char *bytes, size_t held);

// The PTT line of a ptt= client, and the quiet open's rule: a raise in
// the first quiet_ns after an open counts only if the line is still up
// then, since libraries raise both lines as they open and drop them at
// once.
struct tty_ptt {
	int line;          // TIOCM_RTS or TIOCM_DTR; 0 for a client without one
	int64_t opened_at; // the open the quiet time counts from
	int64_t quiet_ns;
	bool raised; // told as raised
	int64_t due; // when to look again, or 0
};

enum ptt_step { PTT_STAY, PTT_RAISED, PTT_LOWERED };

// What lines at now mean for the PTT line: a raise or a fall to tell, or
// nothing (perhaps a look again at t.due).
ptt_step tty_ptt_step(tty_ptt &t, int lines, int64_t now);
