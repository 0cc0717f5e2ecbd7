// SPDX-License-Identifier: MIT
// The clients' pseudo-terminals: one per --pty, each behind a symlink of
// the station's choosing, open to exactly the users who may open the
// radio's own port.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

// How many ptys that programs left bytes unread in a client may have
// waiting to be read to their ends.
inline constexpr int LEFT_MAX = 8;

// Who may open the radio's port, for its ptys to match.
struct port_rights {
	struct stat st;
	char acl[4096]; // its POSIX access ACL as the file system keeps it
	size_t acl_len; // 0: none
	int acl_error;  // why an ACL it has cannot be read, or 0
};

struct client_pty {
	const char *link; // the PATH given, which names it in the log
	int master = -1;
	int watch = -1; // its inotify watch
	// The masters of the ptys that programs have gone from with bytes
	// unread, oldest first, each read to its end before the next and the
	// pty at link.
	int left[LEFT_MAX];
	int lefts = 0;
	int own_opens = 0;      // opens of its pty that were zeduvar-share's own
	bool delivered = false; // answers written since it was last put back
	struct termios fresh;   // its settings as make_client left them
	char pts[64];           // the pty's own path
};

// Reads port_fd's rights into r. Returns 0, or -1 with errno set.
int read_rights(int port_fd, port_rights *r);

// Gives the device node its group and the mode of port, or its ACL when it
// has one; when the group or the ACL cannot be given, the owner's part of
// that mode alone, said on stderr with name.
void give_rights(const char *node, const char *name, const port_rights &port);

// Whether the pty that path is a symlink to is one that another running
// zeduvar-share serves: its PID, else 0.
pid_t served_elsewhere(const char *path);

// Whether paths a and b are one name in one folder, however they are
// spelt ("x" and "./x", a folder reached through a symlink): one would
// replace the other's link. False when a folder cannot be looked at.
bool same_place(const char *a, const char *b);

// Whether path leads to the device of port, the radio's own node.
bool leads_to(const char *path, const struct stat &port);

// Makes c's pty: a master that does not block, its pty given the group of
// port and the mode of port, or its ACL when it has one (when the group or
// the ACL cannot be given, the owner's part of that mode alone, said on
// stderr), raw like a radio's line, watched for opens on notify_fd, and
// c.link a symlink to it. A symlink into /dev/pts/
// already at c.link, left by a run that was killed, is replaced; anything
// else there is refused with EEXIST. Returns 0, or -1 with errno set, a
// message on stderr, and nothing left open or made.
int make_client(client_pty &c, const port_rights &port, int notify_fd);

// Removes c.link if it is still the link to c's pty, and closes the pty
// and those gone programs left that are still being read.
void remove_client(client_pty &c);

// Turns off any echo c's client set on its pty, before an answer is
// written to it: the pty would send the answer back as the client's own
// line, for the radio. The rest of the client's settings stay.
void stop_echo(const client_pty &c);

// Puts c's pty back as make_client left it, once its client has gone, so
// that the next program finds it as a new one: its settings as they were
// made, its output started again (tcflow TCOOFF), the N_TTY line
// discipline, no longer exclusive (TIOCEXCL, which a serial port forgets
// at its last close and a pty keeps), and answers it did not read
// discarded, so that the next client reads only its own. Returns 0, or -1
// with errno set when something could not be put back (EBUSY: still
// exclusive): only renew_client makes it usable then.
int reset_client(client_pty &c);

// Gives c a new pty made as make_client does, with c.link moved to it.
// The old master goes to *old when old is not nullptr, else it is closed.
// Returns 0, or -1 with errno set and a message on stderr, c as it was.
int renew_client(client_pty &c, const port_rights &port, int notify_fd, int *old = nullptr);
