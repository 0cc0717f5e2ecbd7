// SPDX-License-Identifier: MIT
// The log's writer process.
#include "common/logwriter.h"

#include "common/out.h"
#include "common/stops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t writer = -1;

// The writer's life: stdin is the pipe, stderr the log.
[[noreturn]] void write_log()
{
	// A terminal's ^C or a supervisor's SIGTERM reaches the whole group:
	// the program's last lines, its release above all, come after it.
	ignore_every_signal();
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0)
		dup2(null, 1);
	close_range(3, ~0U, 0);
	char buf[4096];
	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(0);
		write_all(2, buf, static_cast<size_t>(n));
	}
}

} // namespace

int write_log_apart()
{
	if (!may_block(2))
		return 0;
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
		write_log();
	}
	close(ends[0]);
	int saved = 0;
	if (dup2(ends[1], 2) != 2)
		saved = errno;
	close(ends[1]);
	writer = pid;
	if (saved != 0) {
		// The writer's pipe has no writer left, so it ends at once.
		end_log();
		errno = saved;
		return -1;
	}
	return 0;
}

void end_log()
{
	if (writer < 0)
		return;
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0) {
		dup2(null, 2);
		close(null);
	}
	while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR)
		;
	writer = -1;
}
