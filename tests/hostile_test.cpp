// SPDX-License-Identifier: MIT
// The built tool under hostile input, odd ports and faults mid-run: each
// has a defined result, nothing crashes, and nothing is written anywhere
// but the port and the tool's own stdout and stderr.
#include "pty_pair.h"
#include "spawn.h"
#include "tool_case.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Linux passes at most 128 KiB in one argument, its NUL included.
const size_t ARG_MAX_LEN = 128 * 1024 - 1;

// Ports that are not terminals, made once for the whole table, and a copy
// of the tool that user nobody can run wherever the build is. It is the
// program itself, never the wrapper an emulated build starts it through:
// that would lead back into the build, and qemu-user that cannot read the
// program it is to run exits 1 without a word.
struct odd_paths {
	std::string dir, fifo, noperm, tool;
	odd_paths()
	{
		char tmpl[] = "/tmp/zeduvar-hostile-XXXXXX";
		dir = mkdtemp(tmpl);
		chmod(dir.c_str(), 0755);
		fifo = dir + "/fifo";
		noperm = dir + "/noperm";
		tool = dir + "/zeduvar";
		mkfifo(fifo.c_str(), 0666);
		close(open(noperm.c_str(), O_CREAT | O_WRONLY, 0000));
		std::ifstream from(ZEDUVAR_REAL_BIN, std::ios::binary);
		std::ofstream(tool, std::ios::binary) << from.rdbuf();
		chmod(tool.c_str(), 0755);
	}
	~odd_paths()
	{
		for (const std::string &p : {fifo, noperm, tool})
			unlink(p.c_str());
		rmdir(dir.c_str());
	}
};
const odd_paths paths;

const std::string not_a_tty = "%Error 25 from tcgetattr\nerror 25 from tggetattr"
			      "Can't flush input queue - Inappropriate ioctl for device\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Input, Tool, testing::Values(
	tool_case{.name = "LargestOtherCut", .run = {.args = {"other", std::string(ARG_MAX_LEN, 'x')},
		  .play = {.script = reply(OK)}}, .status = 0,
		  .wire = std::string(999, 'x') + "\r\n"},
	tool_case{.name = "LargestFrequency", .run = {.args = {"freq", std::string(ARG_MAX_LEN, '9')},
		  .play = {.script = reply(OK)}}, .status = 0,
		  .wire = "AL~RW_RXF-2147483648\r\n"},
	tool_case{.name = "LargestFraction", .run = {.args = {"freq", "0." + std::string(ARG_MAX_LEN - 2, '0')},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_RXF0\r\n"},
	tool_case{.name = "LargestWordParameter", .run = {.args = {"ptt", std::string(ARG_MAX_LEN, 'o')}},
		  .status = 10, .wire = "", .out = "", .err = usage_text},
	tool_case{.name = "LargestCommandWord", .run = {.args = {std::string(ARG_MAX_LEN, 'w'), "on"}},
		  .status = 10, .wire = "", .out = "", .err = usage_text},
	tool_case{.name = "ControlBytesPassThrough", .run = {.args = {"other", "\x01\x1b[2J\x7f\tA\rB"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "\x01\x1b[2J\x7f\tA\rB\r\n"},
	tool_case{.name = "InvalidUtf8PassesThrough", .run = {.args = {"other", "\xff\xfe\xc3("},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "\xff\xfe\xc3(\r\n"},
	tool_case{.name = "CutInsideCharacter", .run = {.args = {"other", std::string(998, 'a') + "\xc3\xa9"},
		  .play = {.script = reply(OK)}}, .status = 0,
		  .wire = std::string(998, 'a') + "\xc3\r\n"},
	tool_case{.name = "EmptyCommandWord", .run = {.args = {"", "on"}}, .status = 10, .wire = "",
		  .out = "", .err = usage_text},
	tool_case{.name = "EmptyFrequency", .run = {.args = {"freq", ""}}, .status = 10, .wire = "",
		  .out = "", .err = usage_text},
	tool_case{.name = "ControlBytesInWord", .run = {.args = {"ptt\n", "on"}}, .status = 10,
		  .wire = "", .out = "", .err = usage_text}),
	name_of);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ports, Tool, testing::Values(
	tool_case{.name = "PathWithSpaces", .run = {.args = {"-p", "{link}", "ptt", "on"},
		  .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	// A FIFO would read back the tool's own bytes as the answer.
	tool_case{.name = "Fifo", .run = {.args = {"-t", "-p", paths.fifo, "other", "OK"}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port " + paths.fifo + " - Inappropriate ioctl for device\n",
		  .line = line_state::untouched},
	tool_case{.name = "Directory", .run = {.args = {"-p", paths.dir, "ptt", "on"}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port " + paths.dir + " - Is a directory\n",
		  .line = line_state::untouched},
	tool_case{.name = "NoPermission", .run = {.args = {"-p", paths.noperm, "ptt", "on"},
		  .start = {.unprivileged = true,
		  .program = paths.tool}}, .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port " + paths.noperm + " - Permission denied\n",
		  .line = line_state::untouched}),
	name_of);
// clang-format on

// A regular file given as the port by mistake is refused before anything is
// written to it, with the text a non-terminal gets.
TEST(OddPorts, RegularFileUntouched)
{
	std::string notes = paths.dir + "/notes.txt";
	const std::string text = "73 de the shack\n";
	std::ofstream(notes) << text;
	tool_result r = run_tool({.args = {"-p", notes, "freq", "14.2"}});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + notes + " - Inappropriate ioctl for device\n");
	std::ifstream in(notes);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
	unlink(notes.c_str());
}

// A disk given as the port is refused before anything is written to it;
// a loop device stands for one where the machine lets the test make one.
TEST(OddPorts, BlockDeviceUntouched)
{
	std::string image = paths.dir + "/disk.img";
	const std::string text(4096, 'd');
	std::ofstream(image, std::ios::binary) << text;
	program_result attach = run_program({"/sbin/losetup", "--find", "--show", image});
	std::string loop = attach.out.substr(0, attach.out.find('\n'));
	if (attach.status != 0 || loop.empty()) {
		unlink(image.c_str());
		GTEST_SKIP() << "no loop device here: " << attach.err;
	}
	tool_result r = run_tool({.args = {"-p", loop, "freq", "14.2"}});
	std::ifstream disk(loop, std::ios::binary);
	std::string first(text.size(), '\0');
	disk.read(first.data(), static_cast<std::streamsize>(first.size()));
	run_program({"/sbin/losetup", "--detach", loop});
	unlink(image.c_str());
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + loop + " - Inappropriate ioctl for device\n");
	EXPECT_EQ(first, text);
}

// A socket's file cannot be opened at all; it is refused with the text any
// file that is no serial line gets.
TEST(OddPorts, SocketRefused)
{
	std::string path = paths.dir + "/socket";
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	path.copy(addr.sun_path, sizeof addr.sun_path - 1);
	ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
	listen(s, 1);
	tool_result r = run_tool({.args = {"-p", path, "freq", "14.2"}});
	close(s);
	unlink(path.c_str());
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + path + " - Inappropriate ioctl for device\n");
}

// A script started from cron or with "2>&-" has some of 0, 1 and 2 closed:
// the port must not take their place, so the wire carries only the command.
// clang-format off
INSTANTIATE_TEST_SUITE_P(ClosedDescriptors, Tool, testing::Values(
	tool_case{.name = "NoStdin", .run = {.args = {"-t", "ptt", "on"},
		  .start = {.closed_fds = 1}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n", .out = OK},
	tool_case{.name = "NoStdout", .run = {.args = {"-t", "ptt", "on"},
		  .start = {.closed_fds = 2}, .play = {.script = reply(OK)}},
		  .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "NoStderr", .run = {.args = {"-r", "mode", "usb"}, .start = {.closed_fds = 4}},
		  .status = 1, .wire = "AL~RW_RFM00\r\n", .out = "", .err = "",
		  .line = line_state::raw, .min_s = 0.5, .max_s = 1.0},
	tool_case{.name = "NoStdioAtAll", .run = {.args = {"-t", "-r", "ptt", "on"},
		  .start = {.closed_fds = 7},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "NoStdioUsage", .run = {.args = {"ptt", "maybe"}, .start = {.closed_fds = 7}},
		  .status = 10, .wire = ""}),
	name_of);
// clang-format on

// Another run or a terminal program holding the port.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Lock, Tool, testing::Values(
	tool_case{.name = "HeldThroughout", .run = {.args = {"ptt", "on"}, .lock = {.held_ms = -1},
		  .play = {.script = reply(OK)}},
		  .status = 10, .wire = "", .out = "",
		  .err = "Can't open serial port {port} - Device or resource busy\nheld by {holder}\n",
		  .line = line_state::untouched, .min_s = 1.95, .max_s = 2.6},
	tool_case{.name = "ReleasedInTime", .run = {.args = {"-r", "ptt", "on"}, .lock = {.held_ms = 600},
		  .play = {.script = reply(OK)}}, .status = 0, .wire = "AL~RW_PTT01\r\n",
		  .out = "", .err = "OK\n", .line = line_state::raw, .min_s = 0.6, .max_s = 1.0}),
	name_of);
// clang-format on

} // namespace

namespace {

// Whether path is one of the tool's files in a lock folder: its own
// "LTMP.PID" and the "LCK..." names linked from it.
bool lock_folder_file(const std::string &path)
{
	for (const char *dir : {"/run/lock/", "/var/lock/"})
		if (path.rfind(dir, 0) == 0) {
			std::string name = path.substr(strlen(dir));
			return name.find('/') == std::string::npos &&
			       (name.rfind("LTMP.", 0) == 0 || name.rfind("LCK.", 0) == 0);
		}
	return false;
}

// The quoted strings of an strace line, in order.
std::vector<std::string> quoted_strings(const std::string &line)
{
	std::vector<std::string> all;
	for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1)) {
		size_t end = line.find('"', q + 1);
		all.push_back(line.substr(q + 1, end - q - 1));
		q = end;
	}
	return all;
}

// What strace saw the tool do that could reach anything but the port, its
// own stdout and stderr, and its lock files; empty when nothing did. A lock
// file made and not removed again is stray too.
std::string stray_writes(const std::string &log, const std::string &port_option)
{
	std::ifstream in(log);
	std::set<int> ours = {1, 2};
	std::map<int, std::string> lock_folders; // descriptors, with "/" after the path
	std::set<std::string> made;
	std::string stray, line;
	// A name in a folder the tool opened as a lock folder, or "".
	auto in_lock_folder = [&](const std::string &fd, const std::string &name) {
		auto folder = lock_folders.find(atoi(fd.c_str()));
		std::string path = folder == lock_folders.end() ? "" : folder->second + name;
		return lock_folder_file(path) ? path : "";
	};
	while (std::getline(in, line)) {
		std::string call = line.substr(0, line.find('('));
		std::vector<std::string> names = quoted_strings(line);
		std::string args = line.substr(line.find('(') + 1);
		size_t eq = line.rfind("= ");
		int result = eq == std::string::npos ? -1 : atoi(line.c_str() + eq + 2);
		if (call == "openat" || call == "open") {
			std::string path = names.empty() ? "" : names[0];
			if (path == "/run/lock" || path == "/var/lock") {
				lock_folders[result] = path + "/";
				continue;
			}
			bool writes = line.find("O_WRONLY") != std::string::npos ||
				      line.find("O_RDWR") != std::string::npos ||
				      line.find("O_CREAT") != std::string::npos;
			if (!writes || result < 0)
				continue;
			// A second open of its own stdout or stderr, which it can
			// write without waiting, is still stdout or stderr.
			if (path.rfind("/dev/pts/", 0) == 0 || path == "/dev/null" ||
			    path == port_option || path == "/proc/self/fd/1" ||
			    path == "/proc/self/fd/2" || lock_folder_file(path))
				ours.insert(result);
			else
				stray += line + "\n";
		} else if (call == "socketpair" && result == 0) {
			// The guardian's socket: socketpair(..., [7, 8]) = 0
			size_t open_bracket = line.rfind('[');
			if (open_bracket != std::string::npos)
				ours.insert(atoi(line.c_str() + open_bracket + 1));
		} else if (call == "write" || call == "sendto") {
			if (ours.count(atoi(args.c_str())) == 0)
				stray += line + "\n";
		} else if ((call == "linkat" || call == "renameat2") && names.size() == 2) {
			// linkat(4, "LTMP.1234", 4, "LCK..pts_0", 0) = 0, and a keying
			// run's lock files relabelled for its guardian:
			// renameat2(5, "LTMP.1234.was", 5, "LCK..pts_0", RENAME_EXCHANGE)
			std::string from = in_lock_folder(args, names[0]);
			std::string to =
				in_lock_folder(args.substr(args.find("\", ") + 3), names[1]);
			if (from.empty() || to.empty())
				stray += line + "\n";
			else if (result == 0 && call == "linkat")
				made.insert(to);
		} else if (call == "unlinkat" && names.size() == 1) {
			std::string file = in_lock_folder(args, names[0]);
			if (file.empty())
				stray += line + "\n";
			made.erase(file);
		} else if (!call.empty() && line.rfind("+++", 0) != 0 &&
			   line.rfind("---", 0) != 0) {
			stray += line + "\n";
		}
	}
	for (const std::string &file : made)
		stray += "left behind: " + file + "\n";
	return stray;
}

// Under strace, with hostile input and odd ports: every write goes to the
// port, stdout or stderr, the socket to a keying run's guardian, or makes
// (and, for the guardian, relabels) the lock files that the run removes
// again; nothing else is opened for writing or changed.
TEST(Confinement, WritesOnlyToPortAndStdio)
{
	const char *strace = "/usr/bin/strace";
	if (access(strace, X_OK) != 0)
		GTEST_SKIP() << "strace is not installed";
	if (*ZEDUVAR_EMULATOR != '\0')
		GTEST_SKIP() << "under an emulator strace would see the emulator's own calls";
	const std::vector<std::vector<std::string>> runs = {
		{"-t", "-r", "ptt", "on"},
		{"-t", "other", std::string(ARG_MAX_LEN, 'x')},
		{"-r", "freq", "1e40"},
		{"ptt", "maybe"},
		{"-t", "other", "\x01\xff\xc3"},
		{"-v"},
		{"-t", "-p", "/dev/null", "other", "x"},
		{"-t", "-p", paths.fifo, "other", "x"},
		{"-p", paths.dir, "ptt", "on"},
	};
	std::string log = paths.dir + "/strace.log";
	for (const std::vector<std::string> &args : runs) {
		std::vector<std::string> argv = {
			ZEDUVAR_SIM_BIN,
			"--baud",
			"0",
			"--",
			strace,
			"-o",
			log,
			"-e",
			"trace=open,openat,creat,write,writev,pwrite64,pwritev,"
			"pwritev2,sendto,sendmsg,rename,renameat,renameat2,unlink,"
			"unlinkat,mkdir,mkdirat,rmdir,truncate,ftruncate,link,linkat,"
			"symlink,symlinkat,chmod,fchmod,fchmodat,dup,dup2,dup3,socketpair",
			ZEDUVAR_BIN};
		argv.insert(argv.end(), args.begin(), args.end());
		program_result r = run_program(argv);
		std::string port = args.size() > 2 && args[1] == "-p" ? args[2] : "";
		EXPECT_NE(r.status, -1);
		EXPECT_EQ(stray_writes(log, port), "") << args[0] << " " << args[1];
		unlink(log.c_str());
	}
}

} // namespace

namespace {

// Under a process limit that leaves no room for a guardian ("ulimit -u"):
// a run that keys refuses to, and sends nothing; a run that keys nothing
// starts no guardian and is not touched by the limit. The far end answers
// every line. Root passes the limit, so the run is user nobody's.
TEST(ProcessLimit, NoGuardianNoKeying)
{
	if (under_emulator())
		GTEST_SKIP() << "the emulator needs threads of its own";
	const struct {
		std::string args, sequence;
		int status;
		std::string wire, said;
	} rows[] = {
		{"ptt on", "", 1, "",
		 ": can't start the guardian - Resource temporarily unavailable\n"},
		{"other $'AL~RW_RXF1\\rAL~RW_PTT01'", "", 1, "", ": can't start the guardian - "},
		{"freq 1", "", 0, "AL~RW_RXF1000000\r\n", ""},
		{"-f " + paths.dir + "/key.seq", "freq 1\nptt on\nptt off\n", 1,
		 "AL~RW_RXF1000000\r\n", "key.seq:2: not sent: can't start the guardian\n"},
	};
	for (const auto &row : rows) {
		std::ofstream(paths.dir + "/key.seq") << row.sequence;
		chmod((paths.dir + "/key.seq").c_str(), 0644);
		pty_pair p;
		ASSERT_TRUE(open_pty_pair(p));
		chmod(p.path.c_str(), 0666);
		program tool = start_program(
			{"/bin/bash", "-c",
			 "ulimit -u 1; exec " + paths.tool + " -p " + p.path + " " + row.args},
			{}, {.unprivileged = true});
		// Answered until the run has ended (its zombie's state is "Z").
		auto running = [&tool] {
			std::string stat = read_file("/proc/" + std::to_string(tool.pid) + "/stat");
			size_t paren = stat.rfind(')');
			return paren != std::string::npos && stat.compare(paren, 3, ") Z") != 0;
		};
		std::string wire;
		for (double end = monotonic_seconds() + upper_bound_s(2);
		     monotonic_seconds() < end && running();) {
			std::string got = read_until(p.master, "\r\n", 0.05);
			wire += got;
			if (!got.empty()) {
				ASSERT_EQ(write(p.master, "OK\r\n", 4), 4);
			}
		}
		program_result r = finish_program(tool, 10);
		close_pty_pair(p);
		EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
		EXPECT_EQ(wire, row.wire) << row.args;
		EXPECT_NE(r.err.find(row.said), std::string::npos) << row.args << "\n" << r.err;
	}
	unlink((paths.dir + "/key.seq").c_str());
}

} // namespace
