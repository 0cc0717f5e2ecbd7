// SPDX-License-Identifier: MIT
// The first line of a small file.
#include "common/firstline.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool read_first_line(const char *path, char *text, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, text, size - 1);
	close(fd);
	if (n < 0)
		return false;
	text[n] = '\0';
	text[strcspn(text, "\n")] = '\0';
	return true;
}
