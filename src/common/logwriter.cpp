// SPDX-License-Identifier: MIT
// The writer processes.
#include "common/logwriter.h"

#include "common/out.h"
#include "common/stops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t writers[3] = {-1, -1, -1}; // by the stream each writes
struct stat written[3];          // the file each writes to
bool out_with_err;               // stdout goes to stderr's writer

// Puts /dev/null in place of fd, which lets go of what fd was.
void to_null(int fd)
{
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0) {
		dup2(null, fd);
		close(null);
	}
}

// A writer's life: stdin is the pipe, fd the stream, the other standard
// one /dev/null.
[[noreturn]] void write_from_pipe(int fd)
{
	// A terminal's ^C or a supervisor's SIGTERM reaches the whole group:
	// the program's last lines, its release above all, come after it.
	ignore_every_signal();
	to_null(fd == 1 ? 2 : 1);
	close_range(3, ~0U, 0);
	char buf[4096];
	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(0);
		write_all(fd, buf, static_cast<size_t>(n));
	}
}

void end_writer(int fd)
{
	if (writers[fd] < 0)
		return;
	to_null(fd);
	while (waitpid(writers[fd], nullptr, 0) < 0 && errno == EINTR)
		;
	writers[fd] = -1;
}

} // namespace

int write_apart(int fd)
{
	if ((fd != 1 && fd != 2) || !may_block(fd))
		return 0;
	// Stdout to the file stderr's writer writes ("> log 2>&1") goes to that
	// writer too, so that the two keep their order there.
	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	int other = fd == 1 ? 2 : 1;
	if (writers[other] >= 0 && st.st_dev == written[other].st_dev &&
	    st.st_ino == written[other].st_ino) {
		if (dup2(other, fd) != fd)
			return -1;
		out_with_err = true;
		return 0;
	}
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		close(ends[0]);
		close(ends[1]);
		errno = saved;
		return -1;
	}
	if (pid == 0) {
		if (dup2(ends[0], 0) != 0)
			_exit(1);
		write_from_pipe(fd);
	}
	close(ends[0]);
	int saved = 0;
	if (dup2(ends[1], fd) != fd)
		saved = errno;
	close(ends[1]);
	if (saved != 0) {
		// The writer's pipe has no writer left, so it ends at once.
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
			;
		errno = saved;
		return -1;
	}
	writers[fd] = pid;
	written[fd] = st;
	return 0;
}

void end_writers()
{
	if (out_with_err) {
		to_null(1);
		out_with_err = false;
	}
	end_writer(1);
	end_writer(2);
}
