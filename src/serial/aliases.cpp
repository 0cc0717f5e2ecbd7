// SPDX-License-Identifier: MIT
// A device's aliases. Every run that finds a lock file looks here, so
// plain loops stand in for the C library's string functions (text.h).
#include "serial/aliases.h"

#include "common/text.h"
#include "serial/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *alias_dirs[] = {"/dev/serial/by-id", "/dev/serial/by-path", "/dev"};

// What find_aliases looks for in one folder, and a path in it.
struct alias_search {
	dev_t device;
	alias_found found;
	void *context;
	char path[PATH_MAX];
	char *name; // in path, after the folder
};

int visit_alias(const char *name, unsigned char, void *context)
{
	auto *search = static_cast<alias_search *>(context);
	char *out = search->name;
	if (!append_text(&out, search->path + sizeof search->path - 1, name))
		return 0;
	const char *path = search->path;
	char target[sizeof "/proc/"];
	ssize_t len = readlink(path, target, sizeof target);
	if (len < 0 || starts_with(target, static_cast<size_t>(len), "/proc/"))
		return 0;
	int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return 0;
	struct stat st;
	bool same_device =
		fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == search->device;
	close(fd);
	return same_device ? search->found(path, search->context) : 0;
}

} // namespace

int find_aliases(dev_t device, alias_found found, void *context)
{
	for (const char *dir : alias_dirs) {
		alias_search search;
		search.device = device;
		search.found = found;
		search.context = context;
		search.name = search.path;
		const char *last = search.path + sizeof search.path - 1;
		if (!append_text(&search.name, last, dir) || !append_text(&search.name, last, "/"))
			continue;
		int result = visit_folder(dir, DT_LNK, visit_alias, &search);
		if (result > 0)
			return result;
	}
	return 0;
}

void set_alias_dirs(const char *by_id, const char *by_path, const char *dev)
{
	alias_dirs[0] = by_id;
	alias_dirs[1] = by_path;
	alias_dirs[2] = dev;
}
