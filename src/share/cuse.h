// SPDX-License-Identifier: MIT
// The --tty clients: each a CUSE character device /dev/NAME that a program
// opens as a serial port (tty_port.h says what it sees), one program at a
// time. What it writes goes to the route as a pty client's lines do; what
// the route hands it is read as from a tty; its PTT line, given ptt=rts or
// ptt=dtr, keys and releases the radio.
//
// The devices are served from zeduvar-share's own poll loop, each session's
// descriptor polled beside the ptys, on one thread. They know the route
// only through the hooks they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

inline constexpr int TTYS_MAX = 16;

// One --tty NAME[,ptt=rts|ptt=dtr][,release].
struct tty_wish {
	const char *name;
	int ptt_line; // TIOCM_RTS, TIOCM_DTR, or 0
	bool release;
};

// What the devices ask of the route; who is the client's index there.
struct tty_hooks {
	size_t (*room)(int who);
	void (*take)(int who, const char *bytes, size_t n);
	void (*came)(int who);
	void (*left)(int who); // closed: nothing it wrote is still unread
	// Its PTT line rose: whether that keyed anything.
	bool (*raised)(int who);
	// It fell: whether that releases anything.
	bool (*lowered)(int who);
	void (*note)(int who, const char *text);
	// Its node is there, to be given the port's rights as a pty is.
	void (*made)(int who, const char *node);
};

// Makes /dev/NAME for each of the count wishes, the clients first_who on,
// each given its rights by hooks.made; a raise of a PTT line within
// quiet_ns of an open counts only if it stands then.
// Returns 0; else -1 after a message on stderr, with nothing left made,
// and *usage true when the cause is this machine's (no CUSE, no right to
// open /dev/cuse, a name taken): a --pty is the way there.
int make_ttys(const tty_wish *wishes, int count, int first_who, int64_t quiet_ns,
	      const tty_hooks &hooks, bool *usage);

// The devices' names, as the log gives them: /dev/NAME.
const char *tty_path(int who);

// What to poll for the devices, one pollfd each, in room for TTYS_MAX.
// Returns how many there are.
int tty_polls(struct pollfd *fds);

// Serves what the kernel sent, as poll said of the pollfds; true when a
// session ended (the device was taken away): the run cannot go on.
bool serve_ttys(const struct pollfd *fds, int64_t now);

// Gives who's program n bytes of an answer to read. Returns false when its
// device did not take them all: lost, as on a pty that is not read.
bool tty_give(int who, const char *bytes, size_t n);

// Moves on what waits on time or on the route: blocked reads and writes,
// the quiet open, poll's wake-ups. Returns when it next has something to
// do, or INT64_MAX.
int64_t tty_tick(int64_t now);

// Ends every session: the devices vanish, their clients' calls fail.
void remove_ttys();
