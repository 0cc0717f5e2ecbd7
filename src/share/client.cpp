// SPDX-License-Identifier: MIT
// The clients' pseudo-terminals.
#include "share/client.h"

#include "common/firstline.h"
#include "common/out.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char PTS_DIR[] = "/dev/pts/";
// Where Linux keeps a file's POSIX access ACL, in the form it is copied in.
constexpr char ACL_XATTR[] = "system.posix_acl_access";

// The pty is made raw through its master, which sets the pty's own
// settings, so that "echo AL~WHO > PATH" works as on a radio's port.
void make_raw(int master, int when)
{
	struct termios t;
	if (tcgetattr(master, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(master, when, &t);
	}
}

const char *group_name(gid_t gid)
{
	static char number[16];
	const struct group *g = getgrgid(gid);
	if (g != nullptr)
		return g->gr_name;
	snprintf(number, sizeof number, "%u", static_cast<unsigned>(gid));
	return number;
}

} // namespace

// With an ACL on the port its mode's group bits are the ACL's mask, which
// would let in every member of the group whom the ACL keeps out: the node
// takes the ACL too, or none but its owner may open it.
void give_rights(const char *node, const char *name, const port_rights &port)
{
	mode_t mode = port.st.st_mode & 0777;
	if (chown(node, static_cast<uid_t>(-1), port.st.st_gid) != 0) {
		int why = errno;
		say("zeduvar-share: %s: cannot give it the group %s of the port (%s): only its "
		    "owner can open it\n",
		    name, group_name(port.st.st_gid), strerror(why));
		chmod(node, mode & 0700);
		return;
	}
	if (port.acl_len == 0 && port.acl_error == 0) {
		chmod(node, mode);
		return;
	}
	// The ACL sets the mode bits as well.
	int why = port.acl_error;
	if (why == 0 && setxattr(node, ACL_XATTR, port.acl, port.acl_len, 0) == 0)
		return;
	if (why == 0)
		why = errno;
	say("zeduvar-share: %s: cannot give it the access control list of the port (%s): only "
	    "its owner can open it\n",
	    name, strerror(why));
	chmod(node, mode & 0700);
}

namespace {

// Whether process pid holds the master of /dev/pts/index: a descriptor of
// the ptmx device whose tty-index is index.
bool holds_master(const char *pid, long index)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%.16s/fd", pid);
	DIR *fds = opendir(path);
	if (fds == nullptr)
		return false;
	bool found = false;
	for (struct dirent *e; !found && (e = readdir(fds)) != nullptr;) {
		char device[32], info[4096];
		snprintf(path, sizeof path, "/proc/%.16s/fd/%.16s", pid, e->d_name);
		ssize_t n = readlink(path, device, sizeof device - 1);
		if (n < 0)
			continue;
		device[n] = '\0';
		if (strcmp(device, "/dev/ptmx") != 0 && strcmp(device, "/dev/pts/ptmx") != 0)
			continue;
		snprintf(path, sizeof path, "/proc/%.16s/fdinfo/%.16s", pid, e->d_name);
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		n = read(fd, info, sizeof info - 1);
		close(fd);
		info[n < 0 ? 0 : n] = '\0';
		const char *at = strstr(info, "tty-index:");
		found = at != nullptr && strtol(at + 10, nullptr, 10) == index;
	}
	closedir(fds);
	return found;
}

bool links_to_pts(const char *path)
{
	char target[PATH_MAX];
	ssize_t n = readlink(path, target, sizeof target - 1);
	if (n < 0)
		return false;
	target[n] = '\0';
	return strncmp(target, PTS_DIR, sizeof PTS_DIR - 1) == 0;
}

// The link is made under a name of its own beside it and renamed over a
// stale one, so that there is never a moment without it.
int place_link(const client_pty &c)
{
	struct stat st;
	if (lstat(c.link, &st) != 0)
		return symlink(c.pts, c.link);
	if (!S_ISLNK(st.st_mode) || !links_to_pts(c.link)) {
		errno = EEXIST;
		return -1;
	}
	char temporary[PATH_MAX];
	if (snprintf(temporary, sizeof temporary, "%s.%d.new", c.link,
		     static_cast<int>(getpid())) >= static_cast<int>(sizeof temporary)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (symlink(c.pts, temporary) != 0)
		return -1;
	if (rename(temporary, c.link) != 0) {
		int why = errno;
		unlink(temporary);
		errno = why;
		return -1;
	}
	return 0;
}

// Finds the folder that holds path's last name: sets *name to that name
// and *folder to the folder's own stat. Returns false when the folder
// cannot be looked at.
bool folder_of(const char *path, const char **name, struct stat *folder)
{
	char dir[PATH_MAX];
	const char *slash = strrchr(path, '/');
	size_t len = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
	if (len >= sizeof dir)
		return false;
	memcpy(dir, path, len);
	dir[len] = '\0';
	*name = slash == nullptr ? path : slash + 1;
	return stat(slash == nullptr ? "." : len == 0 ? "/" : dir, folder) == 0;
}

} // namespace

int read_rights(int port_fd, port_rights *r)
{
	if (fstat(port_fd, &r->st) != 0)
		return -1;
	r->acl_len = 0;
	r->acl_error = 0;
	// A port on the network has no node whose rights say who may use
	// it, and a socket's mode lets in everyone: its ptys are the owner's.
	if (S_ISSOCK(r->st.st_mode)) {
		r->st.st_mode = S_IFSOCK | 0600;
		return 0;
	}
	ssize_t n = fgetxattr(port_fd, ACL_XATTR, r->acl, sizeof r->acl);
	if (n >= 0)
		r->acl_len = static_cast<size_t>(n);
	else if (errno != ENODATA && errno != ENOTSUP)
		r->acl_error = errno;
	return 0;
}

pid_t served_elsewhere(const char *path)
{
	char target[PATH_MAX], own[64], name[64];
	ssize_t n = readlink(path, target, sizeof target - 1);
	if (n < 0)
		return 0;
	target[n] = '\0';
	const char *number = target + sizeof PTS_DIR - 1;
	char *end;
	if (strncmp(target, PTS_DIR, sizeof PTS_DIR - 1) != 0 || *number < '0' || *number > '9')
		return 0;
	long index = strtol(number, &end, 10);
	// Known by its name: a copy of this program, or under an emulator the
	// emulator, whichever this run is.
	if (*end != '\0' || !read_first_line("/proc/self/comm", own, sizeof own))
		return 0;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return 0;
	pid_t found = 0;
	for (struct dirent *e; found == 0 && (e = readdir(proc)) != nullptr;) {
		pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
		char comm[64];
		snprintf(comm, sizeof comm, "/proc/%.16s/comm", e->d_name);
		if (pid > 0 && pid != getpid() && read_first_line(comm, name, sizeof name) &&
		    strcmp(name, own) == 0 && holds_master(e->d_name, index))
			found = pid;
	}
	closedir(proc);
	return found;
}

bool same_place(const char *a, const char *b)
{
	const char *name_a, *name_b;
	struct stat in_a, in_b;
	return folder_of(a, &name_a, &in_a) && folder_of(b, &name_b, &in_b) &&
	       in_a.st_dev == in_b.st_dev && in_a.st_ino == in_b.st_ino &&
	       strcmp(name_a, name_b) == 0;
}

bool leads_to(const char *path, const struct stat &port)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && S_ISCHR(port.st_mode) &&
	       st.st_rdev == port.st_rdev;
}

int make_client(client_pty &c, const port_rights &port, int notify_fd)
{
	c.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (c.master < 0 || grantpt(c.master) != 0 ||
	    ptsname_r(c.master, c.pts, sizeof c.pts) != 0 ||
	    (c.watch = inotify_add_watch(notify_fd, c.pts, IN_OPEN)) < 0) {
		int why = errno;
		say("zeduvar-share: cannot make a pseudo-terminal for %s: %s\n", c.link,
		    strerror(why));
		if (c.master >= 0)
			close(c.master);
		c.master = -1;
		errno = why;
		return -1;
	}
	// Given while the pty is still locked, so that nobody opens it in
	// between.
	give_rights(c.pts, c.link, port);
	make_raw(c.master, TCSANOW);
	tcgetattr(c.master, &c.fresh);
	if (unlockpt(c.master) != 0 || place_link(c) != 0) {
		int why = errno;
		say("zeduvar-share: cannot link %s to %s: %s\n", c.link, c.pts, strerror(why));
		inotify_rm_watch(notify_fd, c.watch);
		close(c.master);
		c.master = -1;
		errno = why;
		return -1;
	}
	return 0;
}

void remove_client(client_pty &c)
{
	if (c.master < 0)
		return;
	char target[PATH_MAX];
	ssize_t n = readlink(c.link, target, sizeof target - 1);
	if (n >= 0) {
		target[n] = '\0';
		// Whatever took the name since belongs to someone else.
		if (strcmp(target, c.pts) == 0)
			unlink(c.link);
	}
	close(c.master);
	c.master = -1;
	for (int i = 0; i < c.lefts; i++)
		close(c.left[i]);
	c.lefts = 0;
}

void stop_echo(const client_pty &c)
{
	struct termios t;
	if (tcgetattr(c.master, &t) != 0 || (t.c_lflag & (ECHO | ECHONL)) == 0)
		return;
	t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
	tcsetattr(c.master, TCSANOW, &t);
}

int reset_client(client_pty &c)
{
	tcsetattr(c.master, TCSANOW, &c.fresh);
	// Only a reader of the pty can empty its own input of the answers it
	// left unread, start its output and set its line discipline, and undo
	// an exclusive use; an exclusive pty lets none but root open it.
	int fd = open(c.pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno == EBUSY ? -1 : 0;
	c.own_opens++;
	ioctl(fd, TIOCNXCL);
	if (c.delivered)
		tcflush(fd, TCIFLUSH);
	c.delivered = false;
	// The line discipline first: another may not know tcflow.
	int plain = N_TTY, now = N_TTY;
	bool usable = ioctl(fd, TIOCGETD, &now) == 0 &&
		      (now == N_TTY || ioctl(fd, TIOCSETD, &plain) == 0) && tcflow(fd, TCOON) == 0;
	int why = errno;
	// N_TTY set anew starts from the settings it finds.
	if (usable && now != N_TTY)
		tcsetattr(fd, TCSANOW, &c.fresh);
	close(fd);
	errno = why;
	return usable ? 0 : -1;
}

int renew_client(client_pty &c, const port_rights &port, int notify_fd, int *old_master)
{
	client_pty old = c;
	if (make_client(c, port, notify_fd) != 0) {
		c = old;
		return -1;
	}
	inotify_rm_watch(notify_fd, old.watch);
	if (old_master != nullptr)
		*old_master = old.master;
	else
		close(old.master);
	// The opens still to be read were the old pty's, which nobody watches.
	c.own_opens = 0;
	c.delivered = false;
	return 0;
}
