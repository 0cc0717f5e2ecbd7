// SPDX-License-Identifier: MIT
// Folder listings.
#include "serial/folder.h"

#include "serial/syscalls.h"

#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int visit_folder(const char *path, unsigned char only, folder_visit visit, void *context)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// Aligned for the records the kernel writes into it.
	alignas(struct dirent64) char records[4096];
	int result = 0;
	while (result == 0) {
		// Each call goes on where the last stopped and returns whole records only, so a long
		// folder takes several rounds.
		ssize_t len = sys_getdents64(fd, records, sizeof records);
		if (len <= 0) {
			result = len < 0 ? -1 : 0;
			break;
		}
		for (ssize_t at = 0; at < len && result == 0;) {
			const auto *entry = reinterpret_cast<const struct dirent64 *>(records + at);
			// Records differ in length, so the step is this record's own d_reclen, not sizeof.
			at += entry->d_reclen;
			if (entry->d_type == only || entry->d_type == DT_UNKNOWN)
				result = visit(entry->d_name, entry->d_type, context);
		}
	}
	// The last entry, a failed read and a visit's non-zero result all lead here, so one close
	// serves them.
	close(fd);
	return result;
}
