// The built tool under hostile input, odd ports and faults mid-run: each
// has a defined result, nothing crashes, and nothing is written anywhere
// but the port and the tool's own stdout and stderr.
#include "tool_case.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Linux passes at most 128 KiB in one argument, its NUL included.
const size_t ARG_MAX_LEN = 128 * 1024 - 1;

// Ports that are not terminals, made once for the whole table.
struct odd_paths {
	std::string dir, fifo, noperm;
	odd_paths()
	{
		char tmpl[] = "/tmp/zeduvar-hostile-XXXXXX";
		dir = mkdtemp(tmpl);
		chmod(dir.c_str(), 0755); // nobody must reach noperm to be refused
		fifo = dir + "/fifo";
		noperm = dir + "/noperm";
		mkfifo(fifo.c_str(), 0666);
		close(open(noperm.c_str(), O_CREAT | O_WRONLY, 0000));
	}
	~odd_paths()
	{
		unlink(fifo.c_str());
		unlink(noperm.c_str());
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
	tool_case{"NoPermission", {.args = {"-p", paths.noperm, "ptt", "on"}, .unprivileged = true},
		  10, "", "", "Can't open serial port " + paths.noperm + " - Permission denied\n",
		  line_state::untouched}),
	name_of);
// clang-format on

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
