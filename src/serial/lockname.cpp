// SPDX-License-Identifier: MIT
// A device's lock names.
#include "serial/lockname.h"

#include "common/text.h"
#include "serial/aliases.h"
#include "serial/modem.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Plain loops for the strings here: in a dynamically linked run, the first
// call of each C library function costs more than the work it does.

// Appends n in decimal, at least width digits.
bool append_number(char **out, const char *end, unsigned long n, int width)
{
	char digits[24], *d = digits + sizeof digits;
	*--d = '\0';
	for (int count = 0; n > 0 || count < width; count++, n /= 10)
		*--d = static_cast<char>('0' + n % 10);
	return append_text(out, end, d);
}

// The slot for the next name, where it is written in place; nullptr when
// names is full.
char *next_slot(lock_names *names)
{
	return names->count < LOCK_NAMES_MAX ? names->file[names->count] : nullptr;
}

// Keeps the name just written to the next slot, unless it is there already.
void keep(lock_names *names)
{
	const char *file = names->file[names->count];
	for (size_t i = 0; i < names->count; i++)
		if (same_text(names->file[i], file))
			return;
	names->count++;
}

void add_path(lock_names *names, const char *path)
{
	char *file = next_slot(names);
	if (file == nullptr)
		return;
	file[0] = 'L', file[1] = 'C', file[2] = 'K', file[3] = '.', file[4] = '.';
	if (lock_name(path, file + 5, LOCK_FILE_SIZE - 5) == 0)
		keep(names);
}

int add_alias(const char *path, void *names)
{
	auto *n = static_cast<lock_names *>(names);
	add_path(n, path);
	return n->count == LOCK_NAMES_MAX;
}

} // namespace

int lock_name(const char *path, char *name, size_t size)
{
	if (starts_with(path, 5, "/dev/"))
		path += 5;
	for (size_t i = 0; i < size; i++) {
		name[i] = path[i] == '/' ? '_' : path[i];
		if (path[i] == '\0')
			return 0;
	}
	return -1;
}

void device_lock_names(const char *path, int fd, lock_names *names)
{
	names->count = 0;
	names->made[0] = names->made[1] = 0;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
		return;
	add_path(names, path);

	char proc[sizeof "/proc/self/fd/" + 12] = "/proc/self/fd/", *out = proc + 14;
	char resolved[PATH_MAX];
	ssize_t len = -1;
	if (append_number(&out, proc + sizeof proc - 1, static_cast<unsigned>(fd), 1))
		len = readlink(proc, resolved, sizeof resolved - 1);
	if (len > 0) {
		resolved[len] = '\0';
		if (!same_text(resolved, path))
			add_path(names, resolved);
	}

	char *svr4 = next_slot(names);
	if (svr4 != nullptr) {
		char *at = svr4;
		const char *last = svr4 + LOCK_FILE_SIZE - 1;
		if (append_text(&at, last, "LCK.") &&
		    append_number(&at, last, major(st.st_rdev), 3) && append_text(&at, last, ".") &&
		    append_number(&at, last, minor(st.st_rdev), 3))
			keep(names);
	}

	// udev makes aliases only for devices that the kernel announces, and a
	// pseudo-terminal is not one (it has no /sys/dev/char entry): no alias
	// can lead to one, and the look through /dev is spared.
	if (is_pseudo_terminal(fd))
		return;
	find_aliases(st.st_rdev, add_alias, names);
}
