// SPDX-License-Identifier: MIT
// The clients' pseudo-terminals: one per --pty, each behind a symlink of
// the station's choosing, open to exactly the users who may open the
// radio's own port.
#pragma once

#include <cstddef>
#include <sys/stat.h>

// Where a client's pty stands, as the serving loop sees it.
enum client_phase {
	CLIENT_OPEN,    // read as usual (also before anyone opened it)
	CLIENT_HUNG,    // its last descriptor closed; what it wrote is still read
	CLIENT_DRAINED, // read to the end: polled again once someone opens it
};

struct client_pty {
	const char *link; // the PATH given, which names it in the log
	int master = -1;
	int watch = -1; // its inotify watch
	client_phase phase = CLIENT_OPEN;
	int own_opens = 0;      // opens of its pty that were zeduvar-share's own
	bool release;           // given ",release"
	bool delivered = false; // answers written since it was last drained
	char pts[64];           // the pty's own path
};

// Whether paths a and b are one name in one folder, however they are
// spelt ("x" and "./x", a folder reached through a symlink): one would
// replace the other's link. False when a folder cannot be looked at.
bool same_place(const char *a, const char *b);

// Whether path leads to the device of port, the radio's own node.
bool leads_to(const char *path, const struct stat &port);

// Makes c's pty: a master that does not block, its pty given the group of
// port and the mode of port (or, when the group cannot be given, the
// owner's part of that mode alone), raw like a radio's line, watched for
// opens on notify_fd, and c.link a symlink to it. A symlink into /dev/pts/
// already at c.link, left by a run that was killed, is replaced; anything
// else there is refused with EEXIST. Returns 0, or -1 with errno set, a
// message on stderr, and nothing left open or made.
int make_client(client_pty &c, const struct stat &port, int notify_fd);

// Removes c.link if it is still the link to c's pty, and closes the pty.
void remove_client(client_pty &c);

// Turns off any echo c's client set on its pty, before an answer is
// written to it: the pty would send the answer back as the client's own
// line, for the radio. The rest of the client's settings stay.
void stop_echo(const client_pty &c);

// Puts c's pty back as make_client left it, once its client has gone:
// raw again, no longer exclusive (TIOCEXCL, which a serial port forgets at
// its last close and a pty keeps), and answers it did not read discarded,
// so that the next client reads only its own. Returns 0, or -1 with errno
// EBUSY when it is still exclusive: only renew_client makes it usable.
int reset_client(client_pty &c);

// Gives c a new pty made as make_client does, with c.link moved to it,
// and closes the old one. Returns 0, or -1 with errno set and a message on
// stderr, c as it was.
int renew_client(client_pty &c, const struct stat &port, int notify_fd);
