// SPDX-License-Identifier: MIT
// Who holds a port. Only a run that ends busy asks, so the C library's
// string functions are used here freely.
#include "serial/holder.h"

#include "common/wirelog.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The holder in one line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 2120
// 00:1b:3 0 EOF"), when it is an exclusive flock on the file st; a process
// still waiting for one ("1: -> FLOCK ...") holds nothing.
pid_t holder_in(const char *line, const struct stat &st)
{
	char type[16], mode[16];
	int pid;
	unsigned dev_major, dev_minor;
	unsigned long inode;
	// The kernel writes these numbers; a misread one matches no port.
	if (sscanf(line, "%*d: %15s %*s %15s %d %x:%x:%lu", // NOLINT(cert-err34-c)
		   type, mode, &pid, &dev_major, &dev_minor, &inode) != 6)
		return 0;
	bool ours = strcmp(type, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0 &&
		    dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
		    inode == st.st_ino;
	return ours && pid > 0 ? pid : 0;
}

} // namespace

pid_t flock_holder(const char *path)
{
	struct stat st;
	int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return 0;
	bool known = fstat(fd, &st) == 0;
	close(fd);
	fd = known ? open("/proc/locks", O_RDONLY | O_CLOEXEC) : -1;
	if (fd < 0)
		return 0;
	pid_t holder = 0;
	char text[4096];
	size_t kept = 0; // the start of a line that the last read cut
	for (ssize_t len;
	     holder == 0 && (len = read(fd, text + kept, sizeof text - 1 - kept)) > 0;) {
		size_t end = kept + static_cast<size_t>(len);
		text[end] = '\0';
		char *line = text;
		for (char *newline; holder == 0 && (newline = strchr(line, '\n')) != nullptr;
		     line = newline + 1) {
			*newline = '\0';
			holder = holder_in(line, st);
		}
		kept = static_cast<size_t>(text + end - line);
		// No line of /proc/locks is this long; it is passed over.
		if (kept == sizeof text - 1)
			kept = 0;
		memmove(text, line, kept);
	}
	close(fd);
	return holder;
}

int program_of(pid_t pid, char *name, size_t size)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char comm[64]; // the kernel keeps 15 bytes of it
	ssize_t len = read(fd, comm, sizeof comm);
	close(fd);
	// The kernel's newline; one before it is the name's own.
	if (len > 0 && comm[len - 1] == '\n')
		len--;
	if (len <= 0 || size == 0)
		return -1;
	escape_bytes(comm, static_cast<size_t>(len), name, size);
	return 0;
}
