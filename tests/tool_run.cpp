// SPDX-License-Identifier: MIT
#include "tool_run.h"

#include "pty_pair.h"
#include "serial/lockname.h"
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const char usage_text[] = "Usage: zeduvar [-p <port>] <cmd> <param>\n"
			  "\t\tptt on|off\n"
			  "\t\tfreq <MHz>\n"
			  "\t\tmode am|fm|lsb|usb|cwl|cwu\n"
			  "\t\tpower qrp|low|high\n"
			  "\t\tgain -20|-10|0|+10\n";

namespace {

std::string expand(const std::string &s, const std::string &port, const std::string &link)
{
	std::string r = s;
	for (size_t at; (at = r.find("{port}")) != std::string::npos;)
		r.replace(at, 6, port);
	for (size_t at; (at = r.find("{link}")) != std::string::npos;)
		r.replace(at, 6, link);
	return r;
}

// Appends what fd has to s; returns false at end of file or error.
bool drain(int fd, std::string &s)
{
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0) {
		s.append(buf, static_cast<size_t>(n));
		return true;
	}
	return n < 0 && (errno == EAGAIN || errno == EINTR);
}

int port_flags(pid_t pid, const std::string &path)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return -1;
	int flags = -1;
	while (struct dirent *e = readdir(d)) {
		char target[256];
		std::string link = dir + "/" + e->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path)
			continue;
		std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name;
		if (FILE *f = fopen(info.c_str(), "r")) {
			char line[128];
			unsigned octal;
			while (fgets(line, sizeof line, f))
				if (sscanf(line, "flags: %o", &octal) == 1) {
					flags = static_cast<int>(octal);
					break;
				}
			fclose(f);
		}
	}
	closedir(d);
	return flags;
}

// Whether nobody holds the port's flock.
bool port_free(const std::string &path)
{
	int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
	close(fd);
	return free;
}

// The PID of a process that has exited and been reaped.
pid_t gone_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	waitpid(pid, nullptr, 0);
	return pid;
}

// Writes the lock file run asks for; returns its path, or "" on failure.
std::string make_lock(const tool_run &run, const std::string &port, const std::string &link)
{
	char name[4096];
	struct stat st;
	if (strcmp(run.lock_for, "{svr4}") == 0 && stat(port.c_str(), &st) == 0)
		snprintf(name, sizeof name, "LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
	else if (lock_name(expand(run.lock_for, port, link).c_str(), name + 5, sizeof name - 5) ==
		 0)
		memcpy(name, "LCK..", 5);
	else
		return "";
	std::string path = std::string("/run/lock/") + name;
	if (run.lock_kind != nullptr) {
		std::string kind = run.lock_kind;
		bool made = kind == "fifo"  ? mkfifo(path.c_str(), 0666) == 0
			    : kind == "pty" ? symlink(port.c_str(), path.c_str()) == 0
			    : kind == "dir" ? mkdir(path.c_str(), 0755) == 0
					    : false;
		return made ? path : "";
	}
	std::string text = run.lock_text;
	if (run.lock_binary) {
		int pid = getpid();
		text.assign(reinterpret_cast<const char *>(&pid), sizeof pid);
	}
	for (size_t at; (at = text.find("{live}")) != std::string::npos;)
		text.replace(at, 6, std::to_string(getpid()));
	for (size_t at; (at = text.find("{gone}")) != std::string::npos;)
		text.replace(at, 6, std::to_string(gone_pid()));
	std::ofstream f(path, std::ios::binary);
	f << text;
	return f.good() ? path : "";
}

// The lock file names of the pty at path (open as fd) and of its link.
std::vector<std::string> port_lock_files(const std::string &path, int fd, const std::string &link)
{
	static lock_names names;
	device_lock_names(path.c_str(), fd, &names);
	std::vector<std::string> files(names.file, names.file + names.count);
	char name[4096];
	if (lock_name(link.c_str(), name, sizeof name) == 0)
		files.push_back(std::string("LCK..") + name);
	return files;
}

} // namespace

std::string holder_text()
{
	std::string name;
	std::getline(std::ifstream("/proc/self/comm"), name);
	return name + " (pid " + std::to_string(getpid()) + ")";
}

tool_result run_tool(const tool_run &run)
{
	tool_result r;
	pty_pair p;
	if (!open_pty_pair(p))
		return r;
	r.port = p.path;
	tcgetattr(p.slave, &r.before);
	if (run.preset) {
		run.preset(r.before);
		tcsetattr(p.slave, TCSANOW, &r.before);
		tcgetattr(p.slave, &r.before);
	}
	std::string link = "/tmp/zeduvar port " + std::to_string(getpid());
	const std::vector<std::string> lock_files = port_lock_files(p.path, p.slave, link);
	// A lock file for a pty just made is stale, whoever left it: on a
	// machine shared with other suites it would hold the run up, or count
	// as this run's.
	for (const char *dir : {"/run/lock/", "/var/lock/"})
		for (const std::string &name : lock_files)
			unlink((dir + name).c_str());
	int locker = -1;
	std::string lock_file;
	auto finish = [&] {
		if (locker >= 0)
			close(locker);
		if (!lock_file.empty()) {
			r.lock_left = access(lock_file.c_str(), F_OK) == 0;
			if (unlink(lock_file.c_str()) != 0)
				rmdir(lock_file.c_str());
		}
		for (const char *dir : {"/run/lock/", "/var/lock/"})
			for (const std::string &name : lock_files) {
				std::string file = dir + name;
				if (file != lock_file && unlink(file.c_str()) == 0)
					r.locks_left.push_back(file);
			}
		unlink(link.c_str());
		close_pty_pair(p);
		return r;
	};
	if (!run.stale.empty()) {
		if (write(p.master, run.stale.data(), run.stale.size()) < 0 ||
		    !wait_input(p, static_cast<int>(run.stale.size())))
			return finish();
	}
	unlink(link.c_str());
	if (symlink(p.path.c_str(), link.c_str()) != 0)
		return finish();
	if (run.output_stopped)
		tcflow(p.slave, TCOOFF);
	if (run.lock_for != nullptr) {
		lock_file = make_lock(run, p.path, link);
		if (lock_file.empty())
			return finish();
	} else if (run.lock_ms != 0) {
		locker = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (locker < 0 || flock(locker, LOCK_EX) != 0)
			return finish();
	}
	if (run.unprivileged)
		chmod(p.path.c_str(), 0666);
	if (run.exclusive_ms != 0 && ioctl(p.slave, TIOCEXCL) != 0)
		return finish();

	std::vector<std::string> args = {"zeduvar"};
	for (const std::string &a : run.args)
		args.push_back(expand(a, p.path, link));
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "TARV_PORT=", 10) != 0 && strncmp(*e, "TARV_LINES=", 11) != 0)
			env.push_back(*e);
	if (run.env)
		env.push_back("TARV_PORT=" + expand(run.env, p.path, link));
	for (const std::string &e : run.more_env)
		env.push_back(expand(e, p.path, link));

	std::string input_path = link + " input";
	if (!run.input.empty()) {
		std::ofstream(input_path, std::ios::binary) << run.input;
	}
	launch how = {.path = run.program.empty() ? ZEDUVAR_BIN : run.program,
		      .whole_env = true,
		      .input_file = run.input.empty() ? "" : input_path,
		      .closed_fds = run.closed_fds,
		      .unprivileged = run.unprivileged,
		      .stdout_full = run.stdout_stalled};
	// Under an emulator its -0 keeps the tool's own argv[0].
	if (run.program.empty() && *ZEDUVAR_EMULATOR != '\0') {
		std::vector<std::string> emulated;
		std::istringstream words(ZEDUVAR_EMULATOR);
		for (std::string w; words >> w;)
			emulated.push_back(w);
		emulated.insert(emulated.end(), {"-0", args[0], ZEDUVAR_REAL_BIN});
		emulated.insert(emulated.end(), args.begin() + 1, args.end());
		args = emulated;
		how.path = args[0];
	}
	program tool = start_program(args, env, how);
	if (tool.pid < 0)
		return finish();
	pid_t pid = tool.pid;
	double start = tool.started;
	size_t filler = tool.filler;
	fcntl(tool.out, F_SETFL, O_NONBLOCK);
	fcntl(tool.err, F_SETFL, O_NONBLOCK);
	bool stalled = run.stdout_stalled;

	// Serve until the tool exits, then collect what is left on the wire.
	int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	bool out_open = true, err_open = true, running = true;
	double triggered = -1, end = 0;
	size_t next = 0, answered = 0;
	bool signalled = false;
	double due = 0;
	int status = -1;
	while (running || out_open || err_open) {
		double t = monotonic_seconds();
		if (run.exclusive_ms > 0 && t - start >= run.exclusive_ms / 1000.0)
			ioctl(p.slave, TIOCNXCL);
		if (run.lock_ms > 0 && t - start >= run.lock_ms / 1000.0) {
			if (locker >= 0)
				close(locker);
			locker = -1;
			if (!lock_file.empty())
				unlink(lock_file.c_str());
		}
		if (t - start > 20) {
			kill(pid, SIGKILL);
			break;
		}
		bool played = triggered >= 0 && next == run.script.size();
		if (stalled && ((played && port_free(p.path)) || t - start > 12)) {
			r.released_stalled = t - start <= 12;
			stalled = false;
		}
		size_t lines = 0;
		for (size_t at = 0; (at = r.wire.find("\r\n", at)) != std::string::npos; at += 2)
			lines++;
		for (; answered < lines && answered < run.answers.size(); answered++) {
			const std::string &a = run.answers[answered];
			if (p.master >= 0 && !a.empty() && write(p.master, a.data(), a.size()) < 0)
				break;
		}
		if (run.signal != 0 && !signalled && triggered >= 0 &&
		    t >= triggered + run.signal_ms / 1000.0) {
			kill(pid, run.signal);
			signalled = true;
		}
		if (triggered < 0 && r.wire.find("\r\n") != std::string::npos) {
			triggered = due = t;
		}
		// Probed just before the transceiver's first step, when the tool
		// is well into its wait, past the writes.
		if (run.probe_flags && r.port_flags == -1 && triggered >= 0 && next == 0 &&
		    !run.script.empty() && t >= due + run.script[0].delay_ms / 1000.0)
			r.port_flags = port_flags(pid, p.path);
		while (triggered >= 0 && next < run.script.size() &&
		       t >= due + run.script[next].delay_ms / 1000.0) {
			const step &s = run.script[next++];
			due += s.delay_ms / 1000.0;
			if (s.hangup && p.master >= 0) {
				close(p.master);
				p.master = -1;
			} else if (p.master >= 0 &&
				   write(p.master, s.bytes.data(), s.bytes.size()) < 0) {
				break;
			}
		}
		int wait_ms = 20;
		if (triggered >= 0 && next < run.script.size()) {
			double left = due + run.script[next].delay_ms / 1000.0 - t;
			wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
			if (wait_ms > 20)
				wait_ms = 20;
		}
		struct pollfd fds[4] = {{out_open && !stalled ? tool.out : -1, POLLIN, 0},
					{err_open ? tool.err : -1, POLLIN, 0},
					{p.master, POLLIN, 0},
					{running ? exited : -1, POLLIN, 0}};
		poll(fds, 4, wait_ms);
		if (fds[0].revents)
			out_open = drain(tool.out, r.out);
		if (fds[1].revents)
			err_open = drain(tool.err, r.err);
		if (fds[2].revents & POLLIN)
			drain(p.master, r.wire);
		if (running && waitpid(pid, &status, WNOHANG) == pid) {
			running = false;
			end = monotonic_seconds();
		}
	}
	if (running)
		waitpid(pid, &status, 0);
	else if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	if (exited >= 0)
		close(exited);
	r.seconds = end - start;
	if (p.master >= 0) {
		struct pollfd f = {p.master, POLLIN, 0};
		while (poll(&f, 1, 20) > 0 && drain(p.master, r.wire) && (f.revents & POLLIN))
			;
		r.have_line = tcgetattr(p.slave, &r.line) == 0;
	}
	close(tool.out);
	close(tool.err);
	unlink(input_path.c_str());
	r.out.erase(0, filler);
	return finish();
}
