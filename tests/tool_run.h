// SPDX-License-Identifier: MIT
// One run of the built tool against a scripted transceiver on a pty.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

// One thing the transceiver does, delay_ms after the step before it.
struct step {
	int delay_ms = 0;
	std::string bytes;   // sent to the tool
	bool hangup = false; // close the master end instead
};

// How the tool is started, past its arguments. Here as in the arguments,
// "{port}" stands for the pty and "{link}" for a symlink to it whose name
// has spaces.
struct tool_start {
	// TARV_PORT; nullptr leaves it unset.
	const char *port_variable = "{port}";
	// More of the tool's environment, "NAME=value" each.
	std::vector<std::string> more_env;
	// The tool's stdin; /dev/null when empty.
	std::string input;
	// Bit n set: the tool starts with descriptor n (0, 1 or 2) closed.
	int closed_fds = 0;
	// Run as user nobody when the tests run as root.
	bool unprivileged = false;
	// The tool's path, when not the built one: a copy of the built program,
	// started through the emulator as the built one is.
	std::string program;
};

// The port as the tool finds it.
struct port_setup {
	// Applied to the pty's settings before the run.
	void (*preset)(termios &) = nullptr;
	// Waiting in the tool's input before it starts.
	std::string stale;
	// The port's output is stopped (tcflow TCOOFF) before the run.
	bool output_stopped = false;
	// The port is set exclusive (TIOCEXCL) for this long after the start;
	// -1 for the whole run. Only an unprivileged run's open fails for it.
	int exclusive_ms = 0;
};

// Someone else's claim on the port: the flock of another process, or a
// UUCP lock file.
struct lock_fixture {
	// Another process holds the port's flock for this long after the
	// start; -1 for the whole run. With file_for, the lock file is removed
	// after that long instead.
	int held_ms = 0;
	// A lock file in /run/lock for the run, named after file_for ("{port}"
	// or "{link}", or "{svr4}" for the port's numbers), holding file_text
	// with "{live}" as a live process's PID and "{gone}" as one that has
	// exited; a binary lock holds the live PID as the bytes of an int.
	const char *file_for = nullptr;
	std::string file_text;
	bool file_binary = false;
	// What lies under the lock name instead of a file with file_text:
	// "fifo", "pty" (a symlink to the port), "dir"; nullptr for the file.
	const char *file_kind = nullptr;
};

// What the far end and the test do while the tool runs.
struct far_end_play {
	// Played once the tool has written its CR LF.
	std::vector<step> script;
	// Sent as soon as the tool has written its n-th CR LF, one entry per
	// line; "" sends nothing. Played besides script.
	std::vector<std::string> answers;
	// Sent to the tool stop_after_ms after its first CR LF, when not 0.
	int stop_signal = 0;
	int stop_after_ms = 0;
};

// What the run looks at besides the tool's own output.
struct run_probes {
	// Read the port's open-file flags from /proc while the tool waits,
	// just before the script's first step.
	bool port_flags = false;
	// The tool's stdout is a full pipe, read only once the tool has let go
	// of the port (or after 12 s, see upper_bound_s).
	bool stdout_stalled = false;
};

struct tool_run {
	// Arguments after argv[0] ("zeduvar").
	std::vector<std::string> args;
	tool_start start;
	port_setup port;
	lock_fixture lock;
	far_end_play play;
	run_probes probe;
};

struct tool_result {
	std::string port; // the pty's path
	int status = -1;  // exit status, or -1 when the tool did not exit
	std::string wire; // every byte the tool wrote to the port
	std::string out, err;
	double seconds = 0;            // from start to exit
	bool have_line = false;        // false once the transceiver hung up
	termios before{}, line{};      // pty settings before and after the run
	int port_flags = -1;           // see run_probes
	bool released_stalled = false; // the port was free while stdout was full
	bool lock_left = false;        // the lock file was still there at the end
	// Lock files for the port in /run/lock and /var/lock once the tool has
	// exited, the test's own lock file aside; run_tool removes them.
	std::vector<std::string> locks_left;
};

tool_result run_tool(const tool_run &run);

// "NAME (pid N)" for this process, as the tool names the holder of a port
// (a lock file with "{live}", or the flock of held_ms).
std::string holder_text();

// The tool's usage text with "zeduvar" as its program name.
extern const char usage_text[];
