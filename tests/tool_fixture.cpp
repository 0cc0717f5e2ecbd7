// SPDX-License-Identifier: MIT
#include "tool_fixture.h"

#include "serial/lockname.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const LOCK_DIRS[] = {"/run/lock/", "/var/lock/"};

// The PID of a process that has exited and been reaped.
pid_t gone_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	waitpid(pid, nullptr, 0);
	return pid;
}

// The lock file names of the pty (open as slave) and of its link.
std::vector<std::string> port_lock_files(const pty_pair &pty, const std::string &link)
{
	static lock_names names;
	device_lock_names(pty.path.c_str(), pty.slave, &names);
	std::vector<std::string> files(names.file, names.file + names.count);
	char name[4096];
	if (lock_name(link.c_str(), name, sizeof name) == 0)
		files.push_back(std::string("LCK..") + name);
	return files;
}

// Takes the pty's settings, with the row's preset applied first.
void preset_line(const port_setup &port, port_fixture &f, tool_result &r)
{
	tcgetattr(f.pty.slave, &r.before);
	if (port.preset) {
		port.preset(r.before);
		tcsetattr(f.pty.slave, TCSANOW, &r.before);
		tcgetattr(f.pty.slave, &r.before);
	}
}

// A lock file for a pty just made is stale, whoever left it: on a machine
// shared with other suites it would hold the run up, or count as this
// run's.
void remove_stale_locks(const port_fixture &f)
{
	for (const char *dir : LOCK_DIRS)
		for (const std::string &name : f.lock_files)
			unlink((dir + name).c_str());
}

// Leaves the row's stale bytes unread in the port's input.
bool queue_stale(const port_setup &port, const port_fixture &f)
{
	if (port.stale.empty())
		return true;
	return write(f.pty.master, port.stale.data(), port.stale.size()) >= 0 &&
	       wait_input(f.pty, static_cast<int>(port.stale.size()));
}

bool make_link(const port_fixture &f)
{
	unlink(f.link.c_str());
	return symlink(f.pty.path.c_str(), f.link.c_str()) == 0;
}

// The name of the row's lock file, or "" when it cannot be named.
std::string lock_path(const lock_fixture &lock, const port_fixture &f)
{
	char name[4096];
	struct stat st;
	if (strcmp(lock.file_for, "{svr4}") == 0 && stat(f.pty.path.c_str(), &st) == 0)
		snprintf(name, sizeof name, "LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
	else if (lock_name(expand(lock.file_for, f).c_str(), name + 5, sizeof name - 5) == 0)
		memcpy(name, "LCK..", 5);
	else
		return "";
	return std::string("/run/lock/") + name;
}

// Writes the lock file the row asks for; returns its path, or "" on failure.
std::string make_lock(const lock_fixture &lock, const port_fixture &f)
{
	std::string path = lock_path(lock, f);
	if (path.empty())
		return "";
	if (lock.file_kind != nullptr) {
		std::string kind = lock.file_kind;
		bool made = kind == "fifo"  ? mkfifo(path.c_str(), 0666) == 0
			    : kind == "pty" ? symlink(f.pty.path.c_str(), path.c_str()) == 0
			    : kind == "dir" ? mkdir(path.c_str(), 0755) == 0
					    : false;
		return made ? path : "";
	}
	std::string text = lock.file_text;
	if (lock.file_binary) {
		int pid = getpid();
		text.assign(reinterpret_cast<const char *>(&pid), sizeof pid);
	}
	for (size_t at; (at = text.find("{live}")) != std::string::npos;)
		text.replace(at, 6, std::to_string(getpid()));
	for (size_t at; (at = text.find("{gone}")) != std::string::npos;)
		text.replace(at, 6, std::to_string(gone_pid()));
	std::ofstream file(path, std::ios::binary);
	file << text;
	return file.good() ? path : "";
}

// The other holder's claim: the row's lock file, or else its flock.
bool claim_port(const lock_fixture &lock, port_fixture &f)
{
	if (lock.file_for != nullptr) {
		f.lock_file = make_lock(lock, f);
		return !f.lock_file.empty();
	}
	if (lock.held_ms == 0)
		return true;
	f.locker = open(f.pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	return f.locker >= 0 && flock(f.locker, LOCK_EX) == 0;
}

} // namespace

std::string expand(const std::string &s, const port_fixture &f)
{
	std::string r = s;
	for (size_t at; (at = r.find("{port}")) != std::string::npos;)
		r.replace(at, 6, f.pty.path);
	for (size_t at; (at = r.find("{link}")) != std::string::npos;)
		r.replace(at, 6, f.link);
	return r;
}

bool set_up_fixture(const tool_run &run, port_fixture &f, tool_result &r)
{
	if (!open_pty_pair(f.pty))
		return false;
	r.port = f.pty.path;
	preset_line(run.port, f, r);
	f.link = "/tmp/zeduvar port " + std::to_string(getpid());
	f.lock_files = port_lock_files(f.pty, f.link);
	remove_stale_locks(f);
	if (!queue_stale(run.port, f) || !make_link(f))
		return false;
	if (run.port.output_stopped)
		tcflow(f.pty.slave, TCOOFF);
	if (!claim_port(run.lock, f))
		return false;
	if (run.start.unprivileged)
		chmod(f.pty.path.c_str(), 0666);
	return run.port.exclusive_ms == 0 || ioctl(f.pty.slave, TIOCEXCL) == 0;
}

void let_go_when_due(const tool_run &run, port_fixture &f, double elapsed_s)
{
	if (run.port.exclusive_ms > 0 && elapsed_s >= run.port.exclusive_ms / 1000.0)
		ioctl(f.pty.slave, TIOCNXCL);
	if (run.lock.held_ms > 0 && elapsed_s >= run.lock.held_ms / 1000.0) {
		if (f.locker >= 0)
			close(f.locker);
		f.locker = -1;
		if (!f.lock_file.empty())
			unlink(f.lock_file.c_str());
	}
}

bool port_free(const port_fixture &f)
{
	int fd = open(f.pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
	close(fd);
	return free;
}

void tear_down_fixture(port_fixture &f, tool_result &r)
{
	if (f.locker >= 0)
		close(f.locker);
	f.locker = -1;
	if (!f.lock_file.empty()) {
		r.lock_left = access(f.lock_file.c_str(), F_OK) == 0;
		if (unlink(f.lock_file.c_str()) != 0)
			rmdir(f.lock_file.c_str());
	}
	for (const char *dir : LOCK_DIRS)
		for (const std::string &name : f.lock_files) {
			std::string file = dir + name;
			if (file != f.lock_file && unlink(file.c_str()) == 0)
				r.locks_left.push_back(file);
		}
	if (!f.link.empty())
		unlink(f.link.c_str());
	close_pty_pair(f.pty);
}

std::string holder_text()
{
	std::string name;
	std::getline(std::ifstream("/proc/self/comm"), name);
	return name + " (pid " + std::to_string(getpid()) + ")";
}
