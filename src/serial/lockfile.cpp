// SPDX-License-Identifier: MIT
// UUCP lock files.
#include "serial/lockfile.h"

#include "common/syscalls.h"
#include "serial/folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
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

// Two lock texts are 11 bytes, "%10d\n", and 4; more is none of ours.
constexpr size_t LOCK_TEXT_MAX = 64;

// Plain loops for the strings here: in a dynamically linked run, the first
// call of each C library function costs more than the work it does.

bool same(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b)
		a++, b++;
	return *a == *b;
}

bool white(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

pid_t own_pid()
{
	static pid_t pid;
	if (pid == 0)
		pid = sys_getpid();
	return pid;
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

// What lock_holder looks for in one folder.
struct holder_search {
	const lock_names *names;
	int dir;
};

int visit_lock(const char *name, unsigned char, void *context)
{
	const auto *search = static_cast<const holder_search *>(context);
	for (size_t i = 0; i < search->names->count; i++) {
		if (!same(name, search->names->file[i]))
			continue;
		pid_t pid = read_lock(search->dir, name);
		return pid != own_pid() && alive(pid) ? pid : 0;
	}
	return 0;
}

int visit_any(const char *name, unsigned char, void *)
{
	return name[0] == 'L' && name[1] == 'C' && name[2] == 'K' && name[3] == '.';
}

// The text of a lock file for pid, "%10d\n", into text of 12 bytes; the
// name of this run's own file for it, "LTMP." and the PID, into name of
// 16, as other programs name theirs: no other live process makes it.
void own_texts(pid_t pid, char *text, char *name)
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
	char *out = name;
	for (const char *c = "LTMP."; *c != '\0'; c++)
		*out++ = *c;
	for (const char *c = text + at; *c != '\n'; c++)
		*out++ = *c;
	*out = '\0';
}

// Writes this run's own file, name in lock folder d, to be linked to the
// lock names; false when the folder cannot take it.
bool write_own(int d, const char *name, const char *text)
{
	// Made by path, one built here, for open is what the run has bound.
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
	// Readable by every program that looks, whatever the umask.
	struct stat st;
	if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0644)
		fchmod(fd, 0644);
	const size_t len = 11;
	bool written = write(fd, text, len) == static_cast<ssize_t>(len);
	if (close(fd) != 0 || !written) {
		sys_unlinkat(dir_fds[d], name);
		return false;
	}
	return true;
}

// Puts own in place as file, both in folder dir. Returns 0 when file is
// this run's now, -1 when it cannot be, or the PID of the live process
// whose lock it is.
pid_t place(int dir, const char *own, const char *file)
{
	for (int tries = 0; tries < 2; tries++) {
		if (sys_linkat(dir, own, file) == 0)
			return 0;
		if (errno != EEXIST)
			return -1;
		pid_t pid = read_lock(dir, file);
		if (pid == own_pid())
			return 0;
		if (alive(pid))
			return pid;
		if (sys_unlinkat(dir, file) != 0)
			return -1;
	}
	return -1;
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
	int fd = openat(dir, name, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char text[LOCK_TEXT_MAX];
	ssize_t len = -1;
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    st.st_size <= static_cast<off_t>(sizeof text))
		len = read(fd, text, sizeof text);
	close(fd);
	return len > 0 ? lock_pid(text, static_cast<size_t>(len)) : -1;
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
	char text[12], own[16];
	own_texts(own_pid(), text, own);
	for (int d = 0; d < LOCK_DIRS; d++) {
		if (dir_fds[d] < 0 || !write_own(d, own, text))
			continue;
		for (size_t i = 0; i < names->count; i++) {
			pid_t holder = place(dir_fds[d], own, names->file[i]);
			if (holder > 0) {
				sys_unlinkat(dir_fds[d], own);
				remove_lock_files(names);
				return holder;
			}
			if (holder == 0)
				names->made[d] |= 1u << i;
		}
		sys_unlinkat(dir_fds[d], own);
	}
	return 0;
}

void remove_lock_files(lock_names *names)
{
	for (int d = 0; d < LOCK_DIRS; d++) {
		for (size_t i = 0; i < names->count; i++)
			if ((names->made[d] & (1u << i)) != 0)
				sys_unlinkat(dir_fds[d], names->file[i]);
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
