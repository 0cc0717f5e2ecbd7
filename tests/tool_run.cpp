// SPDX-License-Identifier: MIT
#include "tool_run.h"

#include "spawn.h"
#include "tool_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

const char usage_text[] = "Usage: zeduvar [-p <port>] <cmd> <param>\n"
			  "\t\tptt on|off\n"
			  "\t\tfreq <MHz>\n"
			  "\t\tmode am|fm|lsb|usb|cwl|cwu\n"
			  "\t\tpower qrp|low|high\n"
			  "\t\tgain -20|-10|0|+10\n";

namespace {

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
			while (fgets(line, sizeof line, f))
				if (strncmp(line, "flags:", 6) == 0) {
					flags = static_cast<int>(strtoul(line + 6, nullptr, 8));
					break;
				}
			fclose(f);
		}
	}
	closedir(d);
	return flags;
}

// The test's environment without the tool's own variables, then the row's.
std::vector<std::string> tool_env(const tool_start &start, const port_fixture &f)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "TARV_PORT=", 10) != 0 && strncmp(*e, "TARV_LINES=", 11) != 0)
			env.push_back(*e);
	if (start.port_variable)
		env.push_back("TARV_PORT=" + expand(start.port_variable, f));
	for (const std::string &e : start.more_env)
		env.push_back(expand(e, f));
	return env;
}

// Under an emulator the tool is started directly, not through the wrapper
// script: its -0 keeps the tool's own argv[0], and a copy of the tool runs
// as it is rather than the build it was copied from.
void through_emulator(const tool_start &start, std::vector<std::string> &args, launch &how)
{
	std::vector<std::string> emulated;
	std::istringstream words(ZEDUVAR_EMULATOR);
	for (std::string w; words >> w;)
		emulated.push_back(w);
	emulated.insert(emulated.end(), {"-0", args[0]});
	emulated.push_back(start.program.empty() ? ZEDUVAR_REAL_BIN : start.program);
	emulated.insert(emulated.end(), args.begin() + 1, args.end());
	args = emulated;
	how.path = args[0];
}

// The file the tool reads as stdin, or "" for /dev/null.
std::string write_input(const tool_start &start, const port_fixture &f)
{
	if (start.input.empty())
		return "";
	std::string path = f.link + " input";
	std::ofstream(path, std::ios::binary) << start.input;
	return path;
}

program start_tool(const tool_run &run, const port_fixture &f, const std::string &input)
{
	std::vector<std::string> args = {"zeduvar"};
	for (const std::string &a : run.args)
		args.push_back(expand(a, f));
	launch how = {.path = run.start.program.empty() ? ZEDUVAR_BIN : run.start.program,
		      .whole_env = true,
		      .input_file = input,
		      .closed_fds = run.start.closed_fds,
		      .unprivileged = run.start.unprivileged,
		      .stdout_full = run.probe.stdout_stalled};
	if (under_emulator())
		through_emulator(run.start, args, how);
	program tool = start_program(args, tool_env(run.start, f), how);
	if (tool.pid >= 0) {
		fcntl(tool.out, F_SETFL, O_NONBLOCK);
		fcntl(tool.err, F_SETFL, O_NONBLOCK);
	}
	return tool;
}

// A run in progress: the tool, what is still open of it, and how far the
// row has been played.
struct session {
	const tool_run &run;
	port_fixture &f;
	tool_result &r;
	program tool;
	int exited = -1; // a pidfd, readable once the tool has exited
	bool out_open = true, err_open = true, running = true;
	bool stalled = false;  // stdout is not read yet, see stdout_stalled
	double triggered = -1; // when the tool's first CR LF came
	double due = 0;        // when the script's last step was due
	size_t next = 0;       // the script's next step
	size_t answered = 0;   // answers sent
	bool signalled = false;
	double end = 0; // when the tool exited
	int status = -1;
};

double elapsed(const session &s, double t)
{
	return t - s.tool.started;
}

// Reads the stalled stdout once the tool has let go of the port after the
// script, or once the 10 s cap and room past it are over.
void watch_stall(session &s, double t)
{
	bool played = s.triggered >= 0 && s.next == s.run.play.script.size();
	const double stall_s = upper_bound_s(12, 10);
	if (s.stalled && ((played && port_free(s.f)) || elapsed(s, t) > stall_s)) {
		s.r.released_stalled = elapsed(s, t) <= stall_s;
		s.stalled = false;
	}
}

void play_answers(session &s)
{
	size_t lines = 0;
	for (size_t at = 0; (at = s.r.wire.find("\r\n", at)) != std::string::npos; at += 2)
		lines++;
	const std::vector<std::string> &answers = s.run.play.answers;
	for (; s.answered < lines && s.answered < answers.size(); s.answered++) {
		const std::string &a = answers[s.answered];
		if (s.f.pty.master >= 0 && !a.empty() &&
		    write(s.f.pty.master, a.data(), a.size()) < 0)
			break;
	}
}

void play_signal(session &s, double t)
{
	const far_end_play &play = s.run.play;
	if (play.stop_signal != 0 && !s.signalled && s.triggered >= 0 &&
	    t >= s.triggered + play.stop_after_ms / 1000.0) {
		kill(s.tool.pid, play.stop_signal);
		s.signalled = true;
	}
}

void note_first_line(session &s, double t)
{
	if (s.triggered < 0 && s.r.wire.find("\r\n") != std::string::npos)
		s.triggered = s.due = t;
}

// Probed just before the transceiver's first step, when the tool is well
// into its wait, past the writes.
void probe_when_due(session &s, double t)
{
	const std::vector<step> &script = s.run.play.script;
	if (s.run.probe.port_flags && s.r.port_flags == -1 && s.triggered >= 0 && s.next == 0 &&
	    !script.empty() && t >= s.due + script[0].delay_ms / 1000.0)
		s.r.port_flags = port_flags(s.tool.pid, s.f.pty.path);
}

void play_script(session &s, double t)
{
	const std::vector<step> &script = s.run.play.script;
	int &master = s.f.pty.master;
	while (s.triggered >= 0 && s.next < script.size() &&
	       t >= s.due + script[s.next].delay_ms / 1000.0) {
		const step &st = script[s.next++];
		s.due += st.delay_ms / 1000.0;
		if (st.hangup && master >= 0) {
			close(master);
			master = -1;
		} else if (master >= 0 && write(master, st.bytes.data(), st.bytes.size()) < 0) {
			break;
		}
	}
}

// How long to wait for output: until the script's next step, at most 20 ms.
int wait_ms(const session &s, double t)
{
	const std::vector<step> &script = s.run.play.script;
	if (s.triggered < 0 || s.next >= script.size())
		return 20;
	double left = s.due + script[s.next].delay_ms / 1000.0 - t;
	int ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
	return ms > 20 ? 20 : ms;
}

// Takes what the tool wrote to its pipes and the port, and its exit.
void take_output(session &s, int wait_ms)
{
	struct pollfd fds[4] = {{s.out_open && !s.stalled ? s.tool.out : -1, POLLIN, 0},
				{s.err_open ? s.tool.err : -1, POLLIN, 0},
				{s.f.pty.master, POLLIN, 0},
				{s.running ? s.exited : -1, POLLIN, 0}};
	poll(fds, 4, wait_ms);
	if (fds[0].revents)
		s.out_open = drain(s.tool.out, s.r.out);
	if (fds[1].revents)
		s.err_open = drain(s.tool.err, s.r.err);
	if (fds[2].revents & POLLIN)
		drain(s.f.pty.master, s.r.wire);
	if (s.running && waitpid(s.tool.pid, &s.status, WNOHANG) == s.tool.pid) {
		s.running = false;
		s.end = monotonic_seconds();
	}
}

// Serves the row until the tool has exited and closed its output.
void serve(session &s)
{
	while (s.running || s.out_open || s.err_open) {
		double t = monotonic_seconds();
		let_go_when_due(s.run, s.f, elapsed(s, t));
		if (elapsed(s, t) > upper_bound_s(20)) {
			kill(s.tool.pid, SIGKILL);
			break;
		}
		watch_stall(s, t);
		play_answers(s);
		play_signal(s, t);
		note_first_line(s, t);
		probe_when_due(s, t);
		play_script(s, t);
		take_output(s, wait_ms(s, t));
	}
}

// The tool's status and time, what is left on the wire, and the line as
// the tool left it.
void collect(session &s)
{
	tool_result &r = s.r;
	if (s.running)
		waitpid(s.tool.pid, &s.status, 0);
	else if (WIFEXITED(s.status))
		r.status = WEXITSTATUS(s.status);
	if (s.exited >= 0)
		close(s.exited);
	r.seconds = s.end - s.tool.started;
	if (s.f.pty.master >= 0) {
		struct pollfd p = {s.f.pty.master, POLLIN, 0};
		while (poll(&p, 1, 20) > 0 && drain(s.f.pty.master, r.wire) && (p.revents & POLLIN))
			;
		r.have_line = tcgetattr(s.f.pty.slave, &r.line) == 0;
	}
	close(s.tool.out);
	close(s.tool.err);
	r.out.erase(0, s.tool.filler);
}

} // namespace

tool_result run_tool(const tool_run &run)
{
	tool_result r;
	port_fixture f;
	if (set_up_fixture(run, f, r)) {
		std::string input = write_input(run.start, f);
		session s{.run = run, .f = f, .r = r, .tool = start_tool(run, f, input)};
		if (s.tool.pid >= 0) {
			s.exited = static_cast<int>(syscall(SYS_pidfd_open, s.tool.pid, 0));
			s.stalled = run.probe.stdout_stalled;
			serve(s);
			collect(s);
		}
		if (!input.empty())
			unlink(input.c_str());
	}
	tear_down_fixture(f, r);
	return r;
}
