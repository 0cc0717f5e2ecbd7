// SPDX-License-Identifier: MIT
// The ports a zeduvar-share serves. Only a listing of the ports asks, so
// the C library's string functions are used here freely.
#include "serial/served.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the NUL-separated items of /proc/PID/NAME into text; how many
// bytes, 0 when it cannot be read. A command line cut by the buffer's end
// loses its last items.
size_t read_proc_items(pid_t pid, const char *name, char *text, size_t size)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	size_t len = 0;
	for (ssize_t n; len < size - 1 && (n = read(fd, text + len, size - 1 - len)) > 0;)
		len += static_cast<size_t>(n);
	close(fd);
	text[len] = '\0';
	return len;
}

// Whether arg, "--" and a name, is a long option of zeduvar-share's spelt
// as getopt takes it: the whole name or a prefix that only it begins with.
// *value is what follows an "=", or nullptr.
bool long_option(const char *arg, const char *option, const char **value)
{
	const char *end = strchr(arg, '=');
	size_t len = end != nullptr ? static_cast<size_t>(end - arg) : strlen(arg);
	*value = end != nullptr ? end + 1 : nullptr;
	return len > 2 && strncmp(arg, option, len) == 0;
}

// Whether path, taken as zeduvar-share took it, is a symlink to a pty.
bool leads_to_pty(const char *cwd, const char *path)
{
	char whole[PATH_MAX];
	if (path[0] != '/' &&
	    snprintf(whole, sizeof whole, "%s/%s", cwd, path) >= static_cast<int>(sizeof whole))
		return false;
	char target[PATH_MAX];
	ssize_t n = readlink(path[0] == '/' ? path : whole, target, sizeof target - 1);
	return n > 0 && (target[n] = '\0', strncmp(target, "/dev/pts/", 9) == 0);
}

// Adds path to links, made whole with cwd where it is relative and cwd is
// known.
bool add_link(const char *cwd, const char *path, char *links, size_t size, size_t *used)
{
	bool whole = path[0] == '/' || cwd[0] == '\0';
	int n = snprintf(links + *used, size - *used, whole ? "%.0s%s" : "%s/%s", cwd, path);
	if (n < 0 || *used + static_cast<size_t>(n) + 1 > size)
		return false;
	*used += static_cast<size_t>(n) + 1;
	return true;
}

} // namespace

size_t served_links(pid_t pid, char *links, size_t size)
{
	static char text[16384];
	static const char *items[1024];
	size_t len = read_proc_items(pid, "cmdline", text, sizeof text);
	size_t count = 0;
	for (size_t at = 0; at < len && count < sizeof items / sizeof items[0];
	     at += strlen(text + at) + 1)
		items[count++] = text + at;

	char cwd[PATH_MAX], proc_cwd[64];
	snprintf(proc_cwd, sizeof proc_cwd, "/proc/%d/cwd", static_cast<int>(pid));
	ssize_t cwd_len = readlink(proc_cwd, cwd, sizeof cwd - 1);
	cwd[cwd_len > 0 ? cwd_len : 0] = '\0';

	// The first item is the program's name. zeduvar-share cuts a PATH's
	// ",release" off in place, so that its command line has "release" as
	// an item of its own after the PATH: an operand, passed over as any.
	size_t found = 0, used = 0;
	for (size_t i = 1; i < count && strcmp(items[i], "--") != 0; i++) {
		const char *value = nullptr;
		// The options that take the next item as their argument.
		if (strcmp(items[i], "-p") == 0 || strcmp(items[i], "-l") == 0 ||
		    (long_option(items[i], "--max-tx", &value) && value == nullptr)) {
			i++;
			continue;
		}
		bool tty = long_option(items[i], "--tty", &value);
		if (!tty && !long_option(items[i], "--pty", &value))
			continue;
		if (value == nullptr && i + 1 < count)
			value = items[++i];
		if (value == nullptr)
			break;
		if (tty) {
			// Its NAME, cut off from its options as for a PATH.
			char device[PATH_MAX];
			snprintf(device, sizeof device, "/dev/%.*s",
				 static_cast<int>(strcspn(value, ",")), value);
			struct stat st;
			if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode))
				continue;
			if (!add_link("", device, links, size, &used))
				break;
			found++;
			continue;
		}
		bool unchecked = value[0] != '/' && cwd[0] == '\0';
		if (!unchecked && !leads_to_pty(cwd, value))
			continue;
		if (!add_link(cwd, value, links, size, &used))
			break;
		found++;
	}
	return found;
}
