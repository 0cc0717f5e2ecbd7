// SPDX-License-Identifier: MIT
// UUCP lock files.
#include "serial/lockfile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace {

// /var/lock is where older systems keep them; on Debian it leads to
// /run/lock, and a second look costs one failed open.
const char *const lock_dirs[] = {"/run/lock", "/var/lock"};

// "LCK.." and the name make one file name, so no longer name can be held;
// the buffers stay small, and so does the run's memory.
constexpr size_t NAME_SIZE = NAME_MAX - 5 + 1;

// Plain loops for the strings here: in a dynamically linked run, the first
// call of each C library function costs more than the look-up itself.

// a and b as one string in out, which the callers size to hold any.
void join(char *out, const char *a, const char *b)
{
	while (*a != '\0')
		*out++ = *a++;
	while ((*out++ = *b++) != '\0')
		;
}

bool same(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b)
		a++, b++;
	return *a == *b;
}

bool alive(pid_t pid)
{
	return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

pid_t holder_of(const char *name)
{
	for (const char *dir : lock_dirs) {
		char prefix[sizeof "/var/lock/LCK.."], file[sizeof prefix + NAME_SIZE];
		join(prefix, dir, "/LCK..");
		join(file, prefix, name);
		int fd = open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC);
		if (fd < 0)
			continue;
		char text[64];
		ssize_t len = read(fd, text, sizeof text);
		close(fd);
		pid_t pid = len > 0 ? lock_pid(text, static_cast<size_t>(len)) : -1;
		if (alive(pid))
			return pid;
	}
	return 0;
}

} // namespace

int lock_name(const char *path, char *name, size_t size)
{
	if (path[0] == '/' && path[1] == 'd' && path[2] == 'e' && path[3] == 'v' && path[4] == '/')
		path += 5;
	for (size_t i = 0; i < size; i++) {
		name[i] = path[i] == '/' ? '_' : path[i];
		if (path[i] == '\0')
			return 0;
	}
	return -1;
}

pid_t lock_pid(const char *text, size_t len)
{
	size_t i = 0;
	while (i < len && text[i] == ' ')
		i++;
	long pid = 0;
	size_t digits = 0;
	for (; i < len && text[i] >= '0' && text[i] <= '9' && digits < 10; i++, digits++)
		pid = pid * 10 + (text[i] - '0');
	while (i < len && (text[i] == ' ' || text[i] == '\n'))
		i++;
	if (digits > 0 && i == len)
		return pid <= INT_MAX ? static_cast<pid_t>(pid) : -1;
	// The binary form is the writer's own int, as it was in memory.
	if (len == sizeof(int)) {
		int binary;
		memcpy(&binary, text, sizeof binary);
		return binary;
	}
	return -1;
}

pid_t lock_holder(const char *path, int fd)
{
	char name[NAME_SIZE] = "";
	pid_t pid = 0;
	if (lock_name(path, name, sizeof name) == 0)
		pid = holder_of(name);
	if (pid != 0)
		return pid;

	char digits[12], *d = digits + sizeof digits;
	*--d = '\0';
	do
		*--d = static_cast<char>('0' + fd % 10);
	while ((fd /= 10) > 0);
	char proc[sizeof "/proc/self/fd/" + sizeof digits], device[sizeof "/dev/" + NAME_SIZE];
	join(proc, "/proc/self/fd/", d);
	ssize_t len = readlink(proc, device, sizeof device);
	if (len <= 0 || static_cast<size_t>(len) == sizeof device)
		return 0;
	device[len] = '\0';
	char resolved[NAME_SIZE];
	if (lock_name(device, resolved, sizeof resolved) != 0 || same(resolved, name))
		return 0;
	return holder_of(resolved);
}
