// SPDX-License-Identifier: MIT
// The built tool under hostile input, odd ports and faults mid-run: each
// has a defined result, nothing crashes, and nothing is written anywhere
// but the port and the tool's own stdout and stderr.
#include "spawn.h"
#include "tool_case.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Linux passes at most 128 KiB in one argument, its NUL included.
const size_t ARG_MAX_LEN = 128 * 1024 - 1;

// Ports that are not terminals, made once for the whole table, and a copy
// of the tool that user nobody can run wherever the build is.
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
		std::ifstream from(ZEDUVAR_BIN, std::ios::binary);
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
	tool_case{"LargestOtherCut", {.args = {"other", std::string(ARG_MAX_LEN, 'x')},
		  .script = reply(OK)}, 0, std::string(999, 'x') + "\r\n"},
	tool_case{"LargestFrequency", {.args = {"freq", std::string(ARG_MAX_LEN, '9')},
		  .script = reply(OK)}, 0, "AL~RW_RXF-2147483648\r\n"},
	tool_case{"LargestFraction", {.args = {"freq", "0." + std::string(ARG_MAX_LEN - 2, '0')},
		  .script = reply(OK)}, 0, "AL~RW_RXF0\r\n"},
	tool_case{"LargestWordParameter", {.args = {"ptt", std::string(ARG_MAX_LEN, 'o')}}, 10, "",
		  "", usage_text},
	tool_case{"LargestCommandWord", {.args = {std::string(ARG_MAX_LEN, 'w'), "on"}}, 10, "",
		  "", usage_text},
	tool_case{"ControlBytesPassThrough",
		  {.args = {"other", "\x01\x1b[2J\x7f\tA\rB"}, .script = reply(OK)}, 0,
		  "\x01\x1b[2J\x7f\tA\rB\r\n"},
	tool_case{"InvalidUtf8PassesThrough", {.args = {"other", "\xff\xfe\xc3("},
		  .script = reply(OK)}, 0, "\xff\xfe\xc3(\r\n"},
	tool_case{"CutInsideCharacter", {.args = {"other", std::string(998, 'a') + "\xc3\xa9"},
		  .script = reply(OK)}, 0, std::string(998, 'a') + "\xc3\r\n"},
	tool_case{"EmptyCommandWord", {.args = {"", "on"}}, 10, "", "", usage_text},
	tool_case{"EmptyFrequency", {.args = {"freq", ""}}, 10, "", "", usage_text},
	tool_case{"ControlBytesInWord", {.args = {"ptt\n", "on"}}, 10, "", "", usage_text}),
	name_of);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ports, Tool, testing::Values(
	tool_case{"PathWithSpaces", {.args = {"-p", "{link}", "ptt", "on"}, .script = reply(OK)},
		  0, "AL~RW_PTT01\r\n"},
	// Both ends of the FIFO are the tool's: it reads back its own bytes,
	// then the silence rule ends the wait.
	tool_case{"Fifo", {.args = {"-t", "-p", paths.fifo, "other", "x"}}, 1, "", "x\r\n",
		  not_a_tty, line_state::untouched, 0.5, 1.0},
	tool_case{"Directory", {.args = {"-p", paths.dir, "ptt", "on"}}, 10, "", "",
		  "Can't open serial port " + paths.dir + " - Is a directory\n",
		  line_state::untouched},
	tool_case{"NoPermission", {.args = {"-p", paths.noperm, "ptt", "on"}, .unprivileged = true,
		  .program = paths.tool},
		  10, "", "", "Can't open serial port " + paths.noperm + " - Permission denied\n",
		  line_state::untouched}),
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

// A script started from cron or with "2>&-" has some of 0, 1 and 2 closed:
// the port must not take their place, so the wire carries only the command.
// clang-format off
INSTANTIATE_TEST_SUITE_P(ClosedDescriptors, Tool, testing::Values(
	tool_case{"NoStdin", {.args = {"-t", "ptt", "on"}, .script = reply(OK), .closed_fds = 1},
		  0, "AL~RW_PTT01\r\n", OK},
	tool_case{"NoStdout", {.args = {"-t", "ptt", "on"}, .script = reply(OK), .closed_fds = 2},
		  0, "AL~RW_PTT01\r\n"},
	tool_case{"NoStderr", {.args = {"-r", "ptt", "on"}, .closed_fds = 4}, 1,
		  "AL~RW_PTT01\r\n", "", "", line_state::raw, 0.5, 1.0},
	tool_case{"NoStdioAtAll", {.args = {"-t", "-r", "ptt", "on"}, .script = reply(OK),
		  .closed_fds = 7}, 0, "AL~RW_PTT01\r\n"},
	tool_case{"NoStdioUsage", {.args = {"ptt", "maybe"}, .closed_fds = 7}, 10, ""}),
	name_of);
// clang-format on

// Another run or a terminal program holding the port.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Lock, Tool, testing::Values(
	tool_case{"HeldThroughout", {.args = {"ptt", "on"}, .script = reply(OK), .lock_ms = -1},
		  10, "", "", "Can't open serial port {port} - Device or resource busy\n",
		  line_state::untouched, 1.95, 2.6},
	tool_case{"ReleasedInTime", {.args = {"-r", "ptt", "on"}, .script = reply(OK),
		  .lock_ms = 600}, 0, "AL~RW_PTT01\r\n", "", "OK\n", line_state::raw, 0.6, 1.0}),
	name_of);
// clang-format on

} // namespace

namespace {

// What strace saw the tool do that could reach anything but the port and
// its own stdout and stderr; empty when nothing did.
std::string stray_writes(const std::string &log, const std::string &port_option)
{
	std::ifstream in(log);
	std::set<int> ours = {1, 2};
	std::string stray, line;
	while (std::getline(in, line)) {
		std::string call = line.substr(0, line.find('('));
		if (call == "openat" || call == "open") {
			size_t q = line.find('"');
			std::string path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
			bool writes = line.find("O_WRONLY") != std::string::npos ||
				      line.find("O_RDWR") != std::string::npos ||
				      line.find("O_CREAT") != std::string::npos;
			size_t eq = line.rfind("= ");
			int fd = eq == std::string::npos ? -1 : atoi(line.c_str() + eq + 2);
			if (!writes || fd < 0)
				continue;
			if (path.rfind("/dev/pts/", 0) == 0 || path == "/dev/null" ||
			    path == port_option)
				ours.insert(fd);
			else
				stray += line + "\n";
		} else if (call == "write") {
			if (ours.count(atoi(line.c_str() + 6)) == 0)
				stray += line + "\n";
		} else if (!call.empty() && line.rfind("+++", 0) != 0 &&
			   line.rfind("---", 0) != 0) {
			stray += line + "\n";
		}
	}
	return stray;
}

// Under strace, with hostile input and odd ports: every write goes to the
// port, stdout or stderr, and nothing else is opened for writing or changed.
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
			"symlink,symlinkat,chmod,fchmod,fchmodat,dup,dup2,dup3",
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
