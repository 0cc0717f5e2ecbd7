// SPDX-License-Identifier: MIT
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child process with pipes on its stdout and stderr and collects what it writes, along
// with small helpers for clocks, files and /proc. start_program fills in a program record that the
// readers and finish_program share. read_line and read_err_until take bytes from the same pipes,
// so finish_program returns only what they left. finish_program closes both read ends and reaps
// the child, so it comes last. Time limits pass through upper_bound_s, except the one given
// straight to read_until.
double monotonic_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool under_emulator()
{
	return *ZEDUVAR_EMULATOR != '\0';
}

// Only the part beyond wait_s is stretched: a native bound of 5 with a wait of 2 becomes 2 + 3 * 4
// = 14 under an emulator.
double upper_bound_s(double native_s, double wait_s)
{
	return under_emulator() ? wait_s + (native_s - wait_s) * EMULATOR_SLOWDOWN : native_s;
}

namespace {

// Does nothing unless root. The user changes last, since setgroups and setgid need the privilege
// setuid gives up.
void drop_privileges(const std::vector<gid_t> &groups)
{
	const gid_t nogroup = 65534;
	const uid_t nobody = 65534;
	if (geteuid() == 0 && (setgroups(groups.size(), groups.data()) != 0 ||
			       setgid(nogroup) != 0 || setuid(nobody) != 0))
		_exit(126);
}

// Fills the pipe, made as small as it can be, so the next write to it blocks.
// Returns how many bytes it took.
size_t fill_pipe(int fds[2])
{
	fcntl(fds[1], F_SETPIPE_SZ, 4096);
	int flags = fcntl(fds[1], F_GETFL);
	// Non-blocking only while filling, so a full pipe ends the loop instead of hanging the test.
	fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
	size_t total = 0;
	char block[512];
	memset(block, '#', sizeof block);
	for (ssize_t n; (n = write(fds[1], block, sizeof block)) > 0;)
		total += static_cast<size_t>(n);
	// The child shares these flags through the fork; left non-blocking, its first write would fail
	// rather than wait.
	fcntl(fds[1], F_SETFL, flags);
	return total;
}

} // namespace

program start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		      const launch &how)
{
	program p;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return p;
	if (how.stdout_full)
		p.filler = fill_pipe(out);
	// Everything the child needs is made before the fork.
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	// exec finds the end of the list by this null pointer.
	args.push_back(nullptr);
	std::vector<char *> envp;
	if (how.whole_env) {
		for (const std::string &e : env)
			envp.push_back(const_cast<char *>(e.c_str()));
		envp.push_back(nullptr);
	}
	const char *path = how.path.empty() ? args[0] : how.path.c_str();
	const char *input = how.input_file.empty() ? "/dev/null" : how.input_file.c_str();
	bool input_terminal = how.terminal >= 0 && how.input_file.empty();
	// Taken before the fork, so both the time limit and the reported seconds include start-up.
	p.started = monotonic_seconds();
	p.pid = fork();
	if (p.pid == 0) {
		// A terminal can become the controlling one only for a session leader, hence setsid first.
		if (how.terminal >= 0 && (setsid() < 0 || ioctl(how.terminal, TIOCSCTTY, 0) != 0))
			_exit(126);
		int in = input_terminal ? dup(how.terminal) : open(input, O_RDONLY);
		dup2(in, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// If open or dup returned 0, 1 or 2, closing it would close a descriptor the child is to
		// keep. The pipes' original ends need no closing here, as O_CLOEXEC drops them at exec.
		if (in > 2)
			close(in);
		// A mask of 5, for example, closes stdin and stderr.
		for (int fd = 0; fd <= 2; fd++)
			if (how.closed_fds & (1 << fd))
				close(fd);
		// Runs start as from a shell at a terminal, however the test was
		// started: from a script's background job, SIGINT and SIGQUIT
		// would come ignored, and a signal a test sends would not arrive.
		struct sigaction plain = {};
		plain.sa_handler = SIG_DFL;
		sigaction(SIGINT, &plain, nullptr);
		sigaction(SIGQUIT, &plain, nullptr);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (how.unprivileged)
			drop_privileges(how.groups);
		// putenv runs in the child, so the test's own environment stays as it was, and a PATH
		// given in env affects the look-up by execvp.
		if (!how.whole_env)
			for (const std::string &e : env)
				putenv(const_cast<char *>(e.c_str()));
		if (how.whole_env)
			execvpe(path, args.data(), envp.data());
		else
			execvp(path, args.data());
		_exit(127);
	}
	// While the parent held a write end, reading would never reach end of file and finish_program
	// would not see the output end.
	close(out[1]);
	close(err[1]);
	p.out = out[0];
	p.err = err[0];
	return p;
}

std::string read_line(program &p)
{
	std::string line;
	char c;
	struct pollfd f = {p.out, POLLIN, 0};
	const int timeout_ms = static_cast<int>(upper_bound_s(5) * 1000);
	// One byte at a time, so what follows the newline stays in the pipe for the next reader.
	while (poll(&f, 1, timeout_ms) > 0 && read(p.out, &c, 1) == 1 && c != '\n')
		line += c;
	return line;
}

std::string read_until(int fd, const std::string &text, double timeout_s)
{
	std::string got;
	double end = monotonic_seconds() + timeout_s;
	struct pollfd f = {fd, POLLIN, 0};
	// The empty test is needed because find reports an empty text at once. The short poll lets the
	// clock be checked while nothing arrives.
	while ((text.empty() || got.find(text) == std::string::npos) && monotonic_seconds() < end) {
		if (poll(&f, 1, 50) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

std::string read_err_until(program &p, const std::string &text, double timeout_s)
{
	return read_until(p.err, text, upper_bound_s(timeout_s));
}

// Drains both pipes together, so the child cannot block on one while the other is being read. The
// limit counts from the child's start, not from this call.
program_result finish_program(program &p, double timeout_s)
{
	program_result r;
	bool killed = false;
	timeout_s = upper_bound_s(timeout_s);
	struct pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
	std::string *sink[2] = {&r.out, &r.err};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		if (!killed && monotonic_seconds() - p.started > timeout_s) {
			kill(p.pid, SIGKILL);
			killed = true;
		}
		if (poll(fds, 2, 100) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sink[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				// poll skips negative descriptors, and the loop ends once both are -1.
				fds[i].fd = -1;
			}
		}
	}
	int status;
	waitpid(p.pid, &status, 0);
	r.seconds = monotonic_seconds() - p.started;
	// Only now: closed earlier, it would hang up on the session.
	if (p.terminal >= 0)
		close(p.terminal);
	p.terminal = -1;
	// Ended by SIGTERM (15), a child gives 143; one killed for the time limit keeps the initial
	// -1.
	if (!killed)
		r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return r;
}

bool on_path(const std::string &name)
{
	// The shell's own look-up is the question asked. NOLINTNEXTLINE(cert-env33-c)
	return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Compares against the link text in /proc, so path must be the absolute, resolved name; a symlink
// to the file would not match. Gives false if the directory cannot be opened.
bool has_open(pid_t pid, const std::string &path)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	bool open = false;
	while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
		char target[256];
		ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
		// readlink adds no terminating null, so the length comes from n.
		open = open || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
	}
	if (d != nullptr)
		closedir(d);
	return open;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string hdb(pid_t pid)
{
	char text[16];
	// Process 1234 becomes six spaces, 1234 and a newline.
	snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
	return text;
}
