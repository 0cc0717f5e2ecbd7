// SPDX-License-Identifier: MIT
// UUCP lock files.
//
// A lock name is only ever replaced while it is still the file judged
// there, and relabelled or removed only while it is still this process's
// file. Each file is told from others by its inode and the time it was
// written (lock_file_id): a file another program puts under the same name,
// or writes again in place, is never taken for the one seen before.
#include "serial/lockfile.h"

#include "common/clock.h"
#include "common/syscalls.h"
#include "common/text.h"
#include "serial/folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// /var/lock is where older systems keep them; on Debian it leads to
// /run/lock, and is then used once.
const char *lock_dirs[] = {"/run/lock", "/var/lock"};
constexpr int LOCK_DIRS = 2;

// The lock folders by descriptor, opened once, so that file names are used
// as they are, with no path to build: -1 for one that is missing or leads
// to an earlier one.
int dir_fds[LOCK_DIRS];
bool dirs_opened;

// A lock text is 11 bytes ("%10d\n") or 4 (the old binary PID), with
// perhaps a name or two after it; a larger file is taken for no lock.
constexpr size_t LOCK_TEXT_MAX = 64;

// How long a lock file that names no PID yet is taken for one that its
// maker is still writing, from when it was written (made, if empty).
constexpr int64_t WRITING_NS = 5 * NS_PER_S;

// What statx is asked for: what tells one file from another, and its kind.
constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MTIME | STATX_SIZE;

void (*stale_hook)(const char *name);

// Plain loops for the strings here: in a dynamically linked run, the first
// call of each C library function costs more than the work it does.

bool white(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether pid is a process that can hold a port: it exists, and is neither
// a zombie, whose descriptors are closed, nor a kernel thread, which only
// took the PID after the lock's maker was gone. /proc tells those two;
// without it the PID is taken at its word. Only a lock that names an
// existing process comes this far.
bool alive(pid_t pid)
{
	if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
		return false;
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return true;
	char text[512];
	ssize_t len = read(fd, text, sizeof text - 1);
	close(fd);
	if (len <= 0)
		return true;
	text[len] = '\0';
	// "pid (comm) state ppid pgrp session tty_nr tpgid flags ...", where
	// comm may hold anything, ")" too.
	const char *after = strrchr(text, ')');
	char state = 0;
	unsigned long flags = 0;
	if (after == nullptr ||
	    sscanf(after, ") %c %*d %*d %*d %*d %*d %lu", // NOLINT(cert-err34-c)
		   &state, &flags) != 2)
		return true;
	const unsigned long kernel_thread = 0x00200000; // PF_KTHREAD
	return state != 'Z' && state != 'X' && (flags & kernel_thread) == 0;
}

void open_dirs()
{
	if (dirs_opened)
		return;
	dirs_opened = true;
	struct stat seen[LOCK_DIRS];
	for (int d = 0; d < LOCK_DIRS; d++) {
		dir_fds[d] = lock_dirs[d] == nullptr
				     ? -1
				     : open(lock_dirs[d], O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (dir_fds[d] < 0)
			continue;
		bool again = fstat(dir_fds[d], &seen[d]) != 0;
		for (int e = 0; e < d && !again; e++)
			again = dir_fds[e] >= 0 && seen[e].st_dev == seen[d].st_dev &&
				seen[e].st_ino == seen[d].st_ino;
		if (again) {
			close(dir_fds[d]);
			dir_fds[d] = -1;
		}
	}
}

lock_file_id id_of(const struct statx &st)
{
	return {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
		st.stx_mtime.tv_sec * NS_PER_S + st.stx_mtime.tv_nsec};
}

bool same_file(const lock_file_id &a, const lock_file_id &b)
{
	return a.dev == b.dev && a.ino == b.ino && a.written_ns == b.written_ns;
}

// Which file name is in the folder open as dir (a symlink itself, not
// where it leads); false when there is none.
bool file_at(int dir, const char *name, lock_file_id *id)
{
	struct statx st;
	if (sys_statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_WANTED, &st) != 0)
		return false;
	*id = id_of(st);
	return true;
}

// Whether a file written at written_ns (on the wall clock, as file times
// are) was written a moment ago; a time as far ahead is taken as a clock
// set back meanwhile.
bool just_written(int64_t written_ns)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	int64_t age = now.tv_sec * NS_PER_S + now.tv_nsec - written_ns;
	return age > -WRITING_NS && age < WRITING_NS;
}

// What a lock name holds, as one descriptor saw it.
struct lock_seen {
	lock_file_id id;
	pid_t pid;    // -1 when it names none
	bool writing; // no PID yet, and just written: its maker is at it
	bool folder;  // a directory, which is never removed
};

// Looks at name in the folder open as dir, read as read_lock says, from
// the descriptor whose file seen->id is. Something that cannot be opened
// (a symlink, a socket, a file of another user's that this one may not
// read) is seen, and names no PID. Returns false when nothing is there.
bool look(int dir, const char *name, lock_seen *seen)
{
	struct statx st;
	int fd = openat(dir, name, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	bool there = fd >= 0 ? sys_statx(fd, "", AT_EMPTY_PATH, STATX_WANTED, &st) == 0
			     : errno != ENOENT && sys_statx(dir, name, AT_SYMLINK_NOFOLLOW,
							    STATX_WANTED, &st) == 0;
	char text[LOCK_TEXT_MAX];
	ssize_t len = -1;
	if (there && fd >= 0 && S_ISREG(st.stx_mode) && st.stx_size <= sizeof text)
		len = read(fd, text, sizeof text);
	if (fd >= 0)
		close(fd);
	if (!there)
		return false;
	seen->id = id_of(st);
	seen->folder = S_ISDIR(st.stx_mode);
	seen->pid = len > 0 ? lock_pid(text, static_cast<size_t>(len)) : -1;
	bool blank = len >= 0 || (S_ISREG(st.stx_mode) && st.stx_size == 0);
	for (ssize_t i = 0; i < len && blank; i++)
		blank = white(text[i]);
	seen->writing = blank && just_written(seen->id.written_ns);
	return true;
}

// The holder of a lock as seen, as lock_holder gives it.
pid_t holder_of(const lock_seen &seen)
{
	if (seen.writing)
		return UNNAMED_HOLDER;
	return seen.pid != sys_getpid() && alive(seen.pid) ? seen.pid : 0;
}

// What lock_holder looks for in one folder.
struct holder_search {
	const lock_names *names;
	int dir;
};

int visit_lock(const char *name, unsigned char, void *context)
{
	const auto *search = static_cast<const holder_search *>(context);
	for (size_t i = 0; i < search->names->count; i++) {
		lock_seen seen;
		if (same_text(name, search->names->file[i]))
			return look(search->dir, name, &seen) ? holder_of(seen) : 0;
	}
	return 0;
}

int visit_any(const char *name, unsigned char, void *)
{
	return name[0] == 'L' && name[1] == 'C' && name[2] == 'K' && name[3] == '.';
}

// The text of a lock file for pid, "%10d\n", into text of 12 bytes.
// Returns where its digits begin.
const char *lock_text(pid_t pid, char *text)
{
	for (int i = 0; i < 10; i++)
		text[i] = ' ';
	text[10] = '\n';
	text[11] = '\0';
	int at = 10;
	do {
		text[--at] = static_cast<char>('0' + pid % 10);
		pid /= 10;
	} while (pid > 0 && at > 0);
	return text + at;
}

// The name of this process's own file in a lock folder, the file linked
// to the lock names, into own of OWN_NAME bytes: "LTMP." and the digits of
// its PID (as lock_text gives them), as other programs name theirs, so
// that no other live process makes it. spare_name gives it a second name,
// ".was" after it, to be traded for a file it replaces (replace_stale).
constexpr size_t OWN_NAME = 24;

void own_name(const char *digits, char *own)
{
	for (const char *c = "LTMP."; *c != '\0'; c++)
		*own++ = *c;
	for (const char *c = digits; *c != '\n'; c++)
		*own++ = *c;
	*own = '\0';
}

void spare_name(const char *own, char *spare)
{
	while (*own != '\0')
		*spare++ = *own++;
	for (const char *c = ".was"; *c != '\0'; c++)
		*spare++ = *c;
	*spare = '\0';
}

// Writes this process's own file, name in lock folder d, to be linked to
// the lock names, holding text; id tells it. False when the folder cannot
// take it.
bool write_own(int d, const char *name, const char *text, lock_file_id *id)
{
	// Opened by a path built here, not by openat in dir_fds[d]: the run
	// has bound open already, for the port, while openat is called only
	// where lock files are found, and in the usual run, which finds none,
	// its first call would cost a look-up of its own.
	char path[PATH_MAX], *out = path;
	const char *end = path + sizeof path - 1;
	const char *const parts[] = {lock_dirs[d], "/", name};
	for (const char *s : parts)
		for (; *s != '\0'; s++) {
			if (out == end)
				return false;
			*out++ = *s;
		}
	*out = '\0';
	int fd = -1;
	for (int tries = 0; tries < 2 && fd < 0; tries++) {
		fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
		// Left by an earlier process with this PID, which is gone.
		if (fd < 0 && (errno != EEXIST || sys_unlinkat(dir_fds[d], name) != 0))
			return false;
	}
	if (fd < 0)
		return false;
	const size_t len = 11;
	bool written = write(fd, text, len) == static_cast<ssize_t>(len);
	// Known by the time of that write; readable by every program that
	// looks, whatever the umask.
	struct statx st;
	written = written && sys_statx(fd, "", AT_EMPTY_PATH, STATX_WANTED, &st) == 0;
	if (written && (st.stx_mode & 07777) != 0644)
		fchmod(fd, 0644);
	if (written)
		*id = id_of(st);
	if (close(fd) != 0 || !written) {
		sys_unlinkat(dir_fds[d], name);
		return false;
	}
	return true;
}

// Puts this process's own file, own, in place as file, both in the folder
// open as dir, only while file is still the file was. A second name of own
// and file trade places in one step (RENAME_EXCHANGE), and what file held
// a moment before is then under that second name, where it is checked:
// when it is not was, another program has put its own in place since, and
// the two trade back.
// So the name is never missing, and is taken from nobody but for that
// moment, when it names this process's PID and a careful program keeps off
// it. Where the file system cannot exchange two names (some network ones),
// file is checked once more and then replaced by rename(2): a program that
// puts its own in place between the two loses it. Returns 0 when file is
// own now, 1 when it is not was (or is gone) and is left as it is, -1 with
// errno set when it cannot be replaced.
int replace_stale(int dir, const char *own, const char *file, const lock_file_id &was)
{
	char spare[OWN_NAME + 4];
	spare_name(own, spare);
	// A second name left by an earlier process with this PID, which is
	// gone, is removed first.
	if (sys_linkat(dir, own, spare) != 0 &&
	    (errno != EEXIST || sys_unlinkat(dir, spare) != 0 || sys_linkat(dir, own, spare) != 0))
		return -1;
	int result;
	lock_file_id seen;
	if (sys_renameat2(dir, spare, file, RENAME_EXCHANGE) == 0) {
		result = file_at(dir, spare, &seen) && same_file(seen, was) ? 0 : 1;
		if (result == 1)
			sys_renameat2(dir, spare, file, RENAME_EXCHANGE);
	} else if (errno == EINVAL) {
		bool still = file_at(dir, file, &seen) && same_file(seen, was);
		result = !still ? 1 : sys_renameat2(dir, spare, file, 0) == 0 ? 0 : -1;
	} else {
		result = errno == ENOENT ? 1 : -1;
	}
	// The second name now holds the file that was replaced, or a link to
	// this process's own when they traded back, or nothing: it goes.
	int err = errno;
	sys_unlinkat(dir, spare);
	errno = err;
	return result;
}

// Puts own (whose file is mine) in place as file, both in the folder open
// as dir. Returns 0 when file is this process's now, -1 when it cannot be,
// or the holder of the lock there.
pid_t place(int dir, const char *own, const lock_file_id &mine, const char *file)
{
	for (int tries = 0; tries < 3; tries++) {
		if (sys_linkat(dir, own, file) == 0)
			return 0;
		if (errno != EEXIST)
			return -1;
		lock_seen seen;
		// Gone since the link was tried: it is tried again.
		if (!look(dir, file, &seen))
			continue;
		if (same_file(seen.id, mine))
			return 0;
		pid_t holder = holder_of(seen);
		if (holder != 0)
			return holder;
		if (seen.folder)
			return -1;
		if (stale_hook != nullptr)
			stale_hook(file);
		int taken = replace_stale(dir, own, file, seen.id);
		if (taken <= 0)
			return taken;
	}
	return -1;
}

// How many names the bits of made stand for. A plain loop: the compiler's
// own count comes from another shared library.
unsigned names_in(unsigned made)
{
	unsigned count = 0;
	for (; made != 0; made &= made - 1)
		count++;
	return count;
}

// Whether name in folder d is still the file that names made there.
bool still_made(const lock_names &names, int d, size_t i)
{
	lock_file_id now;
	return file_at(dir_fds[d], names.file[i], &now) && same_file(now, names.id[d][i]);
}

// Once every name is taken, the first that is no longer this process's
// file: another program judged the file there stale before this process
// linked its own, and removed it by name after. That program has put its
// own in place, or is about to. Returns its holder (UNNAMED_HOLDER before
// it names a live one), and the name is no longer this process's; 0 when
// every name still is.
pid_t lost_name(lock_names *names)
{
	for (int d = 0; d < LOCK_DIRS; d++)
		for (size_t i = 0; i < names->count; i++) {
			if ((names->made[d] & (1u << i)) == 0 || still_made(*names, d, i))
				continue;
			names->made[d] &= ~(1u << i);
			lock_seen seen;
			pid_t holder =
				look(dir_fds[d], names->file[i], &seen) ? holder_of(seen) : 0;
			return holder > 0 ? holder : UNNAMED_HOLDER;
		}
	return 0;
}

} // namespace

pid_t lock_pid(const char *text, size_t len)
{
	size_t i = 0;
	while (i < len && white(text[i]))
		i++;
	long pid = 0;
	size_t digits = 0;
	for (; i < len && text[i] >= '0' && text[i] <= '9' && digits < 10; i++, digits++)
		pid = pid * 10 + (text[i] - '0');
	size_t after_digits = i;
	while (i < len && white(text[i]))
		i++;
	// Past a blank, the rest is the writer's own: minicom, for one, adds
	// its name and the user's ("      1234 minicom root").
	if (digits > 0 && (i == len || i > after_digits))
		return pid <= INT_MAX ? static_cast<pid_t>(pid) : -1;
	// The binary form is the writer's own int, as it was in memory.
	if (len == sizeof(int)) {
		int binary;
		memcpy(&binary, text, sizeof binary);
		return binary;
	}
	return -1;
}

pid_t read_lock(int dir, const char *name)
{
	lock_seen seen;
	return look(dir, name, &seen) ? seen.pid : -1;
}

bool lock_files_present()
{
	open_dirs();
	for (int d = 0; d < LOCK_DIRS; d++)
		if (dir_fds[d] >= 0 && visit_folder(lock_dirs[d], DT_REG, visit_any, nullptr) > 0)
			return true;
	return false;
}

pid_t lock_holder(const lock_names &names)
{
	open_dirs();
	for (int d = 0; d < LOCK_DIRS && names.count > 0; d++) {
		holder_search search = {&names, dir_fds[d]};
		int pid = dir_fds[d] < 0 ? 0
					 : visit_folder(lock_dirs[d], DT_REG, visit_lock, &search);
		if (pid > 0)
			return pid;
	}
	return 0;
}

pid_t make_lock_files(lock_names *names)
{
	names->made[0] = names->made[1] = 0;
	if (names->count == 0)
		return 0;
	open_dirs();
	names->pid = sys_getpid();
	char text[12], own[OWN_NAME];
	own_name(lock_text(names->pid, text), own);
	pid_t holder = 0;
	bool wrote[LOCK_DIRS] = {};
	for (int d = 0; d < LOCK_DIRS && holder <= 0; d++) {
		lock_file_id mine;
		wrote[d] = dir_fds[d] >= 0 && write_own(d, own, text, &mine);
		for (size_t i = 0; wrote[d] && i < names->count && holder <= 0; i++) {
			holder = place(dir_fds[d], own, mine, names->file[i]);
			if (holder == 0) {
				names->made[d] |= 1u << i;
				names->id[d][i] = mine;
			}
		}
	}
	// Each name is checked once all are taken, as a rule by one look at
	// this process's own file in each folder: its links are its own name
	// and one for each name made, while none has been taken from it.
	bool all_still = true;
	for (int d = 0; d < LOCK_DIRS; d++) {
		struct statx st;
		if (!wrote[d])
			continue;
		all_still =
			all_still &&
			sys_statx(dir_fds[d], own, AT_SYMLINK_NOFOLLOW, STATX_NLINK, &st) == 0 &&
			st.stx_nlink == 1 + names_in(names->made[d]);
		sys_unlinkat(dir_fds[d], own);
	}
	if (holder <= 0 && !all_still)
		holder = lost_name(names);
	if (holder <= 0)
		return 0;
	remove_lock_files(names);
	return holder;
}

int relabel_lock_files(lock_names *names, pid_t pid)
{
	open_dirs();
	char text[12], own[OWN_NAME];
	own_name(lock_text(sys_getpid(), text), own);
	lock_text(pid, text);
	int err = 0;
	for (int d = 0; d < LOCK_DIRS; d++) {
		lock_file_id fresh;
		if (names->made[d] == 0)
			continue;
		if (!write_own(d, own, text, &fresh)) {
			err = errno;
			continue;
		}
		for (size_t i = 0; i < names->count; i++) {
			if ((names->made[d] & (1u << i)) == 0)
				continue;
			int taken = replace_stale(dir_fds[d], own, names->file[i], names->id[d][i]);
			if (taken == 0)
				names->id[d][i] = fresh;
			else if (taken == 1)
				names->made[d] &= ~(1u << i);
			else
				err = errno;
		}
		sys_unlinkat(dir_fds[d], own);
	}
	names->pid = pid;
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

void remove_lock_files(lock_names *names)
{
	for (int d = 0; d < LOCK_DIRS; d++) {
		for (size_t i = 0; i < names->count; i++) {
			if ((names->made[d] & (1u << i)) == 0)
				continue;
			// The file made, as a rule; read only where another process
			// has rewritten it since (the parent of a forked one that
			// relabelled it for the child).
			const char *name = names->file[i];
			bool ours = still_made(*names, d, i);
			if (!ours) {
				pid_t pid = read_lock(dir_fds[d], name);
				ours = pid > 0 && (pid == names->pid || pid == sys_getpid());
			}
			if (ours)
				sys_unlinkat(dir_fds[d], name);
		}
		names->made[d] = 0;
	}
}

void set_lock_dirs(const char *first, const char *second)
{
	for (int d = 0; d < LOCK_DIRS && dirs_opened; d++)
		if (dir_fds[d] >= 0)
			close(dir_fds[d]);
	dirs_opened = false;
	lock_dirs[0] = first;
	lock_dirs[1] = second;
}

void set_stale_hook(void (*hook)(const char *name))
{
	stale_hook = hook;
}
