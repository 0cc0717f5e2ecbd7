// SPDX-License-Identifier: MIT
// Ports held by other programs, and by the tool against them: UUCP lock
// files honoured and made, flocks, exclusive opens, and Debian's ser2net
// serving a symlink to the simulator's pty, which it locks.
#include "net.h"
#include "serial/lockname.h"
#include "spawn.h"
#include "tool_case.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string BUSY = "Can't open serial port {port} - Device or resource busy\n"
			 "held by {holder}\n";
const std::string BUSY_LINK = "Can't open serial port /tmp/zeduvar port " +
			      std::to_string(getpid()) +
			      " - Device or resource busy\nheld by {holder}\n";
// Held by one that nothing names: another's exclusive open.
const std::string BUSY_UNNAMED = "Can't open serial port {port} - Device or resource busy\n";

// A copy of the tool that user nobody can run wherever the build is.
struct nobody_tool {
	std::string dir, path;
	nobody_tool()
	{
		char tmpl[] = "/tmp/zeduvar-held-XXXXXX";
		dir = mkdtemp(tmpl);
		chmod(dir.c_str(), 0755);
		path = dir + "/zeduvar";
		// The program itself: under an emulator the test kit starts it
		// through the emulator, as it starts the built tool.
		std::ifstream from(ZEDUVAR_REAL_BIN, std::ios::binary);
		std::ofstream(path, std::ios::binary) << from.rdbuf();
		chmod(path.c_str(), 0755);
	}
	~nobody_tool()
	{
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
};
const nobody_tool for_nobody;

// A live holder takes the same 2 s wait as a held flock, and is named; a
// dead one, or what is no lock, is replaced and removed with the tool's own.
// Looked for under the path given, the device it leads to, and the device's
// numbers. A FIFO or a symlink to the port where a lock file would be is no
// lock, and holds nothing up.
// clang-format off
INSTANTIATE_TEST_SUITE_P(LockFiles, Tool, testing::Values(
	tool_case{.name = "LiveAscii", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "{live}\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveHdb", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "     {live}\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	// minicom's own form: its name and the user's after the PID.
	tool_case{.name = "LiveMinicom", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "     {live} minicom root\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveBinary", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_binary = true}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "GoneProcess", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "{gone}\n"}, .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "Unreadable", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "held by me\n"}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "ReleasedInTime", .run = {.args = {"ptt", "on"}, .lock = {.held_ms = 800,
		  .file_for = "{port}", .file_text = "{live}\n"}, .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_PTT01\r\n", .min_s = 0.8, .max_s = 3},
	tool_case{.name = "NamedAfterPathGiven", .run = {.args = {"-p", "{link}", "ptt", "on"},
		  .lock = {.file_for = "{link}", .file_text = "{live}\n"}}, .status = 10, .wire = "",
		  .err = BUSY_LINK, .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "NamedAfterDevice", .run = {.args = {"-p", "{link}", "ptt", "on"},
		  .lock = {.file_for = "{port}", .file_text = "{live}\n"}}, .status = 10, .wire = "",
		  .err = BUSY_LINK, .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveBlankFirst", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "\n{live}\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveCrLf", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "{live}\r\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveTab", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = "\t{live}\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "NamedAfterNumbers", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{svr4}",
		  .file_text = "{live}\n"}}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "Huge", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = std::string(1 << 20, ' ') + "{live}\n"}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "Fifo", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_kind = "fifo"}, .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "SymlinkToPort", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_kind = "pty"}, .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "Directory", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_kind = "dir"}, .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	// Made with O_EXCL a moment ago, its PID not written yet.
	tool_case{.name = "BeingWritten", .run = {.args = {"ptt", "on"}, .lock = {.file_for = "{port}",
		  .file_text = ""}}, .status = 10, .wire = "", .err = BUSY_UNNAMED,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "InSequence", .run = {.args = {"-f", "-"}, .start = {.input = "ptt on\n"},
		  .lock = {.file_for = "{port}", .file_text = "{live}\n"}}, .status = 10, .wire = "",
		  .err = BUSY, .line = line_state::untouched, .min_s = 2, .max_s = 3.5}),
	name_of);
// clang-format on

// Another program's exclusive open (TIOCEXCL, as newer ser2net sets it) is
// waited for like a lock: by nobody, whose open it refuses, and by root,
// whose open it lets through, and who asks.
const char *const NO_TIOCGEXCL = "qemu-user does not carry TIOCGEXCL to the kernel";
// clang-format off
INSTANTIATE_TEST_SUITE_P(Exclusive, Tool, testing::Values(
	tool_case{.name = "Throughout", .run = {.args = {"ptt", "on"}, .start = {.unprivileged = true,
		  .program = for_nobody.path}, .port = {.exclusive_ms = -1}, .play = {.script = reply(OK)}},
		  .status = 10, .wire = "", .err = BUSY_UNNAMED, .line = line_state::untouched,
		  .min_s = 2, .max_s = 3.5},
	tool_case{.name = "ReleasedInTime", .run = {.args = {"ptt", "on"}, .start = {.unprivileged = true,
		  .program = for_nobody.path}, .port = {.exclusive_ms = 600}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .min_s = 0.6, .max_s = 3},
	tool_case{.name = "ThroughoutAsRoot", .run = {.args = {"ptt", "on"},
		  .port = {.exclusive_ms = -1}, .play = {.script = reply(OK)}},
		  .status = 10, .wire = "", .err = BUSY_UNNAMED, .line = line_state::untouched,
		  .min_s = 2, .max_s = 3.5, .native_only = NO_TIOCGEXCL},
	tool_case{.name = "ReleasedInTimeAsRoot", .run = {.args = {"ptt", "on"},
		  .port = {.exclusive_ms = 600}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .min_s = 0.6, .max_s = 3,
		  .native_only = NO_TIOCGEXCL}),
	name_of);
// clang-format on

TEST(LockFiles, GoneHolderIsReplaced)
{
	tool_result r = run_tool({.args = {"ptt", "on"},
				  .lock = {.file_for = "{port}", .file_text = "{gone}\n"},
				  .play = {.script = reply(OK)}});
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(r.lock_left) << "replaced by the tool's own, and removed with it";
}

// The lock files a run makes for port: /run/lock and its lock names.
std::vector<std::string> lock_files(const std::string &port)
{
	static lock_names names;
	int fd = open(port.c_str(), O_PATH | O_CLOEXEC);
	device_lock_names(port.c_str(), fd, &names);
	close(fd);
	std::vector<std::string> files;
	for (size_t i = 0; i < names.count; i++)
		files.push_back(std::string("/run/lock/") + names.file[i]);
	return files;
}

// The simulator on a pty of its own, for a tool run as a program of the
// test's.
struct simulator {
	program sim;
	std::string port;
	void start(const std::vector<std::string> &args = {})
	{
		std::vector<std::string> argv = {ZEDUVAR_SIM_BIN};
		argv.insert(argv.end(), args.begin(), args.end());
		sim = start_program(argv);
		port = read_line(sim);
		// A lock file for a pty just made is stale, whoever left it.
		for (const std::string &f : lock_files(port))
			unlink(f.c_str());
	}
	// Waits until its log shows text; returns what it read.
	std::string saw(const std::string &text) { return read_err_until(sim, text, 5); }
	// Ends it; returns the rest of its log.
	std::string stop()
	{
		if (sim.pid <= 0)
			return "";
		kill(sim.pid, SIGTERM);
		std::string log = finish_program(sim, 10).err;
		sim.pid = -1;
		return log;
	}
	// A test that stops early stops it too.
	~simulator() { stop(); }
};

// Which of files are there.
std::vector<std::string> present(const std::vector<std::string> &files)
{
	std::vector<std::string> there;
	for (const std::string &f : files)
		if (access(f.c_str(), F_OK) == 0)
			there.push_back(f);
	return there;
}

// A sequence in a file of its own, removed with it.
struct sequence_file {
	std::string path;
	explicit sequence_file(const std::string &text)
	{
		static int count;
		path = "/tmp/zeduvar-held-" + std::to_string(getpid()) + "-" +
		       std::to_string(count++) + ".seq";
		std::ofstream(path) << text;
	}
	~sequence_file() { unlink(path.c_str()); }
};

// For as long as a sequence runs, every name of the port holds the tool's
// PID, "%10d\n" in a regular file of mode 0644, a dead run's lock replaced;
// at the end none is left.
TEST(LockFiles, HeldForTheRun)
{
	simulator s;
	s.start();
	std::vector<std::string> files = lock_files(s.port);
	ASSERT_EQ(files.size(), 2u) << "the pty's path and numbers";
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	std::ofstream(files[1]) << hdb(gone);

	sequence_file seq("freq 7.1\nwait 3\nmode usb\n");
	program tool = start_program({ZEDUVAR_BIN, "-p", s.port, "-f", seq.path});
	s.saw("AL~RW_RXF7100000");
	for (const std::string &f : files) {
		EXPECT_EQ(read_file(f), hdb(tool.pid)) << f;
		struct stat st;
		ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
		EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
	}
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(present(files), std::vector<std::string>{});
	for (const std::string &f : files)
		unlink(f.c_str());
	s.stop();
}

// A run stopped by SIGTERM removes its lock files on the way out; one
// killed outright leaves them with its dead PID, which the next run
// replaces, and removes in turn.
TEST(LockFiles, StoppedAndKilledRuns)
{
	simulator s;
	s.start();
	std::vector<std::string> files = lock_files(s.port);
	sequence_file seq("freq 7.1\nwait 5\nmode usb\n");

	program tool = start_program({ZEDUVAR_BIN, "-p", s.port, "-f", seq.path});
	s.saw("AL~RW_RXF7100000");
	kill(tool.pid, SIGTERM);
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(present(files), std::vector<std::string>{});

	tool = start_program({ZEDUVAR_BIN, "-p", s.port, "-f", seq.path});
	s.saw("AL~RW_RXF7100000");
	kill(tool.pid, SIGKILL);
	finish_program(tool, 10);
	for (const std::string &f : files)
		EXPECT_EQ(read_file(f), hdb(tool.pid)) << f;
	r = run_program({ZEDUVAR_BIN, "-p", s.port, "who", "x"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(present(files), std::vector<std::string>{});
	for (const std::string &f : files)
		unlink(f.c_str());
	s.stop();
}

// While a live process's lock file is there, the port is not even opened
// (every open of a real port raises DTR and RTS); once it goes, the run
// goes ahead.
TEST(LockFiles, PortUnopenedWhileHeld)
{
	simulator s;
	s.start();
	std::vector<std::string> files = lock_files(s.port);
	std::ofstream(files[0]) << hdb(getpid());
	program tool = start_program({ZEDUVAR_BIN, "-p", s.port, "who", "x"});
	usleep(500000);
	EXPECT_FALSE(has_open(tool.pid, s.port));
	unlink(files[0].c_str());
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_GE(r.seconds, 0.5);
	EXPECT_EQ(present(files), std::vector<std::string>{});
	for (const std::string &f : files)
		unlink(f.c_str());
	s.stop();
}

// Any user can name a program, and the name of one that holds the port
// goes to the terminal of whoever runs the tool, root too: it comes
// escaped as the wire log escapes bytes, and cannot begin a line of its
// own.
TEST(LockFiles, HolderNameEscaped)
{
	simulator s;
	s.start();
	std::vector<std::string> files = lock_files(s.port);
	int named[2];
	ASSERT_EQ(pipe(named), 0);
	pid_t holder = fork();
	if (holder == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// A terminal's title, a bell, a new line that claims to be the
		// tool's, and a byte that is no ASCII.
		prctl(PR_SET_NAME, "\x1b]0;\x07\nheld\\\xe9"
				   "1");
		if (write(named[1], "+", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(named[0], &c, 1), 1);
	close(named[0]);
	close(named[1]);
	std::ofstream(files[0]) << hdb(holder);
	program_result r = run_program({ZEDUVAR_BIN, "-p", s.port, "who", "x"});
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(
		r.err,
		"Can't open serial port " + s.port +
			" - Device or resource busy\nheld by \\x1B]0;\\x07\\nheld\\\\\\xE91 (pid " +
			std::to_string(holder) + ")\n");
	for (const std::string &f : files)
		unlink(f.c_str());
	s.stop();
}

// A run that opened the port and found its flock held puts the modem lines
// back to its plan at once, once, before it goes on waiting; the holder is
// named. A pty has no modem lines, so strace shows what was asked.
TEST(Flock, LostFlockPutsTheLinesBack)
{
	const char *strace = "/usr/bin/strace";
	if (access(strace, X_OK) != 0)
		GTEST_SKIP() << "strace is not installed";
	if (*ZEDUVAR_EMULATOR != '\0')
		GTEST_SKIP() << "under an emulator strace would see the emulator's own calls";
	simulator s;
	s.start();
	int holder = open(s.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_EQ(flock(holder, LOCK_EX), 0);
	std::string log = "/tmp/zeduvar-held-" + std::to_string(getpid()) + ".strace";
	// LeakSanitizer cannot work under ptrace, and says so on stderr.
	program_result r = run_program({strace, "-o", log, "-e", "trace=flock,ioctl,close",
					ZEDUVAR_BIN, "-l", "-dtr,-rts", "-p", s.port, "who", "x"},
				       {"ASAN_OPTIONS=detect_leaks=0"});
	close(holder);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + s.port +
				 " - Device or resource busy\nheld by " + holder_text() + "\n");
	std::ifstream in(log);
	std::string fd, line;
	std::vector<std::string> after; // the port's calls after the first lost flock
	while (std::getline(in, line) && (after.empty() || after.back() != "close")) {
		if (fd.empty() && line.rfind("flock(", 0) == 0 &&
		    line.find("= -1 EAGAIN") != std::string::npos)
			fd = line.substr(6, line.find(',') - 6);
		else if (!fd.empty() && line.find("(" + fd + ",") != std::string::npos)
			after.push_back(line.substr(0, line.find(')') + 1));
		else if (!fd.empty() && line.rfind("close(" + fd + ")", 0) == 0)
			after.push_back("close");
	}
	unlink(log.c_str());
	ASSERT_FALSE(fd.empty()) << "no lost flock";
	ASSERT_GE(after.size(), 2u);
	EXPECT_EQ(after[0], "ioctl(" + fd + ", TIOCMBIC, [TIOCM_DTR|TIOCM_RTS])");
	EXPECT_EQ(after.back(), "close");
	for (size_t i = 1; i + 1 < after.size(); i++)
		EXPECT_EQ(after[i].rfind("flock(", 0), 0u)
			<< "only flock tries after it: " << after[i];
	s.stop();
}

// Debian's ser2net serving a symlink to the simulator's pty, which it
// locks as it locks a real device (a bare /dev/pts/N it leaves alone):
// "LCK.." and the symlink's name in /var/lock while a client is connected.
// Skipped, naming what is missing, where ser2net is not installed; failed
// instead where the parts are required (ZEDUVAR_REQUIRE_PARTS).
class Ser2net : public testing::Test {
protected:
	simulator sim;
	program server;
	std::string link, lock, pid_file; // the symlink, ser2net's lock for it
	std::vector<std::string> files;   // every lock file that may be made
	int port = -1;

	void SetUp() override
	{
		if (!on_path("ser2net")) {
			if (getenv("ZEDUVAR_REQUIRE_PARTS"))
				FAIL() << "missing: ser2net";
			GTEST_SKIP() << "missing: ser2net";
		}
		std::string id = std::to_string(getpid());
		link = "/tmp/zeduvar-ser2net-" + id;
		pid_file = link + ".pid";
		char name[256];
		ASSERT_EQ(lock_name(link.c_str(), name, sizeof name), 0);
		lock = std::string("/var/lock/LCK..") + name;
		sim.start({"--link", link});
		ASSERT_EQ(sim.port.rfind("/dev/pts/", 0), 0u) << sim.port;
		files = lock_files(sim.port);
		files.push_back(lock);
		port = free_tcp_port();
		ASSERT_GT(port, 0);
		server = start_program({"/usr/bin/env", "ser2net", "-n", "-d", "-P", pid_file, "-Y",
					"connection: &rig", "-Y",
					"  accepter: tcp,127.0.0.1," + std::to_string(port), "-Y",
					"  connector: serialdev," + link + ",9600n81,local"});
	}

	void TearDown() override
	{
		if (server.pid > 0) {
			kill(server.pid, SIGTERM);
			finish_program(server, 10);
		}
		unlink(pid_file.c_str());
		EXPECT_EQ(present(files), std::vector<std::string>{}) << "lock files left behind";
		for (const std::string &f : files)
			unlink(f.c_str());
		sim.stop();
	}

	// A client of ser2net, connected; its port is opened and locked then.
	int client()
	{
		int fd = connect_to(port, 10);
		EXPECT_GE(fd, 0);
		return fd;
	}

	// What ser2net's lock file holds once it holds a whole line, waiting
	// at most 5 s: ser2net makes the file (O_EXCL) and writes its PID
	// after, so on a loaded machine the file can stand empty for a while.
	std::string lock_text()
	{
		double end = monotonic_seconds() + 5;
		std::string text = read_file(lock);
		while ((text.empty() || text.back() != '\n') && monotonic_seconds() < end) {
			usleep(10000);
			text = read_file(lock);
		}
		return text;
	}

	// Sends a command as a remote station would; whether reply comes. A
	// reply to a killed run's last command may come first: the pty keeps
	// it until ser2net reads it.
	static bool ask(int client, const std::string &command, const std::string &reply)
	{
		std::string line = command + "\r\n";
		if (write(client, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
			return false;
		std::string got = read_until(client, reply, 5);
		EXPECT_NE(got.find(reply), std::string::npos) << got;
		return got.find(reply) != std::string::npos;
	}
};

// While a client is connected, a direct run keeps off the line and ends
// busy after 2 s, naming ser2net; the client's command is acknowledged and
// the direct one never reaches the radio.
TEST_F(Ser2net, ClientConnectedKeepsTheToolOff)
{
	int c = client();
	ASSERT_EQ(lock_text(), hdb(server.pid));
	program direct = start_program({ZEDUVAR_BIN, "-p", link, "freq", "7.1"});
	usleep(300000);
	EXPECT_TRUE(ask(c, "AL~RW_RXF14200000", "OK\r\n"));
	program_result r = finish_program(direct, 10);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + link +
				 " - Device or resource busy\nheld by ser2net (pid " +
				 std::to_string(server.pid) + ")\n");
	EXPECT_GE(r.seconds, 2);
	close(c);
	std::string log = sim.stop();
	EXPECT_NE(log.find("-> AL~RW_RXF14200000\\r\\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("AL~RW_RXF7100000"), std::string::npos) << log;
}

// While a sequence runs, ser2net refuses a client that connects ("Port in
// use by pid N" in its log), and takes the next once the sequence is done.
TEST_F(Ser2net, SequenceKeepsSer2netOff)
{
	sequence_file seq("freq 7.1\nwait 3\nmode usb\n");
	program tool = start_program({ZEDUVAR_BIN, "-p", link, "-f", seq.path});
	sim.saw("AL~RW_RXF7100000");
	int c = client();
	EXPECT_EQ(read_until(c, "\r\n", 5), "Device open failure: Object was already in use\r\n");
	close(c);
	std::string in_use = "Port in use by pid " + std::to_string(tool.pid);
	EXPECT_NE(read_err_until(server, in_use).find(in_use), std::string::npos);
	program_result r = finish_program(tool, 10);
	EXPECT_EQ(r.status, 0) << r.err;
	c = client();
	EXPECT_TRUE(ask(c, "AL~WHO", "ZEDUVAR-SIM 1.0\r\nOK\r\n"));
	close(c);
}

// A run stopped by SIGTERM leaves no lock behind, so ser2net goes ahead at
// once; one killed outright leaves its dead PID, which ser2net replaces,
// and so does the next run.
TEST_F(Ser2net, StoppedAndKilledRuns)
{
	sequence_file seq("freq 7.1\nwait 5\n");
	program tool = start_program({ZEDUVAR_BIN, "-p", link, "-f", seq.path});
	sim.saw("AL~RW_RXF7100000");
	kill(tool.pid, SIGTERM);
	EXPECT_EQ(finish_program(tool, 10).status, 1);
	EXPECT_NE(access(lock.c_str(), F_OK), 0);
	int c = client();
	EXPECT_TRUE(ask(c, "AL~WHO", "ZEDUVAR-SIM 1.0\r\nOK\r\n"));
	close(c);

	for (const char *next : {"ser2net", "run"}) {
		tool = start_program({ZEDUVAR_BIN, "-p", link, "-f", seq.path});
		sim.saw("AL~RW_RXF7100000");
		kill(tool.pid, SIGKILL);
		finish_program(tool, 10);
		EXPECT_EQ(read_file(lock), hdb(tool.pid)) << "a stale lock, before the " << next;
		if (strcmp(next, "ser2net") == 0) {
			c = client();
			EXPECT_TRUE(ask(c, "AL~WHO", "ZEDUVAR-SIM 1.0\r\nOK\r\n"));
			close(c);
			// ser2net removes its lock when the client has gone.
			for (double end = monotonic_seconds() + 5;
			     access(lock.c_str(), F_OK) == 0 && monotonic_seconds() < end;)
				usleep(10000);
		} else {
			program_result r = run_program({ZEDUVAR_BIN, "-p", link, "who", "x"});
			EXPECT_EQ(r.status, 0) << r.err;
		}
	}
}
} // namespace
