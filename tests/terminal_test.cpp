// SPDX-License-Identifier: MIT
// The simulator as a terminal's job: a signal from the terminal, to the
// job's process group, to the simulator alone or from timeout reaches its
// command once; the command has the terminal while it runs; and the tune
// example releases PTT whichever way it is stopped.
#include "sim_log.h"
#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;
#define TUNE EXAMPLES_DIR "/tune.sh"

// Who is sent the signal that stops a run.
enum class sender {
	key,       // the terminal, for the key typed
	group,     // the job's process group, as a shell or kill -- -PGID sends it
	simulator, // the simulator alone, as a plain kill sends it
	timeout,   // GNU timeout, running the simulator, when its time is up
	script,    // the command alone
};

struct stop_case {
	const char *name;
	sender to;
	int sig;              // what the command must see once
	std::string key = ""; // for sender::key
};

void PrintTo(const stop_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string name_of(const testing::TestParamInfo<stop_case> &info)
{
	return info.param.name;
}

// The simulator with a command, as the job a terminal runs; under timeout,
// whose time is up only when the test says.
program start_job(const stop_case &c, const std::vector<std::string> &command,
		  const std::vector<std::string> &env = {})
{
	std::vector<std::string> argv = {SIM, "--baud", "0", "--"};
	if (c.to == sender::timeout)
		argv.insert(argv.begin(), {"timeout", "300"});
	argv.insert(argv.end(), command.begin(), command.end());
	return start_on_terminal(argv, env);
}

void send_stop(const program &p, pid_t command, const stop_case &c)
{
	switch (c.to) {
	case sender::key:
		ASSERT_TRUE(type_keys(p, c.key));
		break;
	case sender::group:
		ASSERT_EQ(signal_group(p, c.sig), 0);
		break;
	case sender::simulator:
		ASSERT_EQ(kill(p.pid, c.sig), 0);
		break;
	case sender::timeout:
		// What timeout does when its time is up: SIGTERM to its child and
		// to its process group.
		ASSERT_EQ(kill(p.pid, SIGALRM), 0);
		break;
	case sender::script:
		ASSERT_EQ(kill(command, c.sig), 0);
		break;
	}
}

// The exit status the job leaves when a command that exits with status
// is stopped this way.
int job_status(const stop_case &c, int status)
{
	return c.to == sender::timeout ? 124 : status;
}

const char *signal_name(int sig)
{
	switch (sig) {
	case SIGINT:
		return "INT";
	case SIGTERM:
		return "TERM";
	case SIGHUP:
		return "HUP";
	default:
		return "QUIT";
	}
}

// The last line the transceiver received, and the log line after it, its
// answer when it gave one.
std::pair<std::string, std::string> last_exchange(const std::vector<std::string> &lines)
{
	for (size_t i = lines.size(); i-- > 0;)
		if (lines[i].rfind("-> ", 0) == 0)
			return {lines[i], i + 1 < lines.size() ? lines[i + 1] : ""};
	return {"", ""};
}

// The run ended with PTT released: the last command sent was "ptt off",
// acknowledged, and the final state says so.
void expect_released(const std::string &log)
{
	std::vector<std::string> lines = log_lines(log);
	ASSERT_FALSE(lines.empty());
	auto [sent, answer] = last_exchange(lines);
	EXPECT_EQ(sent, "-> AL~RW_PTT00\\r\\n") << log;
	EXPECT_EQ(answer, "<- OK\\r\\n") << log;
	EXPECT_EQ(lines.back().rfind("state: ", 0), 0U) << log;
	EXPECT_NE(lines.back().find("ptt off"), std::string::npos) << log;
}

// Stops a keyed job as c says, once its log shows keyed and the key on the
// wire: it releases PTT before it ends, and the job ends as one whose
// command exits with status does when stopped that way (job_status).
// command is the PID that sender::script signals.
void expect_stop_releases(program &p, const std::string &keyed, pid_t command, const stop_case &c,
			  int status)
{
	std::string seen = read_err_until(p, keyed, 10);
	ASSERT_NE(seen.find("-> AL~RW_PTT01"), std::string::npos) << seen;
	send_stop(p, command, c);
	program_result r = finish_program(p, 20);
	EXPECT_EQ(r.status, job_status(c, status)) << seen << r.err;
	expect_released(seen + r.err);
}

class Signal : public testing::TestWithParam<stop_case> {};

// The command sees the signal once, whoever sent it: a terminal signals
// the command itself, and the simulator passes on only what reached it
// alone. A signal the command had already, passed on, would be a second
// one, on which the tool gives up waiting for its release's answer.
TEST_P(Signal, ReachesCommandOnce)
{
	const stop_case &c = GetParam();
	program p = start_job(c, {SIGNAL_COUNT_BIN});
	std::string ready = read_line(p);
	ASSERT_EQ(ready.rfind("ready ", 0), 0U) << ready;
	pid_t command = static_cast<pid_t>(atoi(ready.c_str() + 6));
	send_stop(p, command, c);
	program_result r = finish_program(p, 20);
	EXPECT_EQ(r.out, std::string(signal_name(c.sig)) + "\n") << r.err;
	EXPECT_EQ(r.status, job_status(c, 0)) << r.err;
	ASSERT_FALSE(log_lines(r.err).empty());
	EXPECT_EQ(log_lines(r.err).back().rfind("state: ", 0), 0U) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sim, Signal,
			 testing::Values(stop_case{"InterruptKey", sender::key, SIGINT,
						   INTERRUPT_KEY},
					 stop_case{"QuitKey", sender::key, SIGQUIT, QUIT_KEY},
					 stop_case{"IntToGroup", sender::group, SIGINT},
					 stop_case{"TermToGroup", sender::group, SIGTERM},
					 stop_case{"HupToGroup", sender::group, SIGHUP},
					 stop_case{"QuitToGroup", sender::group, SIGQUIT},
					 stop_case{"IntToSimulator", sender::simulator, SIGINT},
					 stop_case{"TermToSimulator", sender::simulator, SIGTERM},
					 stop_case{"HupToSimulator", sender::simulator, SIGHUP},
					 stop_case{"QuitToSimulator", sender::simulator, SIGQUIT},
					 stop_case{"Timeout", sender::timeout, SIGTERM}),
			 name_of);

// The tune example keyed for 30 s: stopped, it releases PTT before it
// ends, and the simulator's wire shows the release acknowledged last.
class Tune : public testing::TestWithParam<stop_case> {};

TEST_P(Tune, ReleasesPtt)
{
	const stop_case &c = GetParam();
	program p = start_job(c, {"/bin/sh", "-c", "echo $$; exec " TUNE " 7.074 usb 30"},
			      {"ZEDUVAR=" + TOOL});
	pid_t script = static_cast<pid_t>(atoi(read_line(p).c_str()));
	ASSERT_GT(script, 0);
	// "OK" from its "-r ptt on": keyed.
	expect_stop_releases(p, "OK\n", script, c, 128 + c.sig);
}

INSTANTIATE_TEST_SUITE_P(Sim, Tune,
			 testing::Values(stop_case{"InterruptKey", sender::key, SIGINT,
						   INTERRUPT_KEY},
					 stop_case{"QuitKey", sender::key, SIGQUIT, QUIT_KEY},
					 stop_case{"TermToGroup", sender::group, SIGTERM},
					 stop_case{"IntToSimulator", sender::simulator, SIGINT},
					 stop_case{"TermToSimulator", sender::simulator, SIGTERM},
					 stop_case{"Timeout", sender::timeout, SIGTERM},
					 stop_case{"TermToScript", sender::script, SIGTERM},
					 stop_case{"HupToScript", sender::script, SIGHUP}),
			 name_of);

// The tool playing a sequence, keyed for 30 s: stopped during its wait, it
// sends "ptt off" and ends with status 1, with the one signal it gets
// however it was sent.
class Sequence : public testing::TestWithParam<stop_case> {};

TEST_P(Sequence, ReleasesPtt)
{
	const stop_case &c = GetParam();
	std::string file =
		std::string(testing::TempDir()) + "zeduvar-key" + std::to_string(getpid()) + ".seq";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("ptt on\nwait 30\nptt off\n", f);
	fclose(f);
	program p = start_job(c, {TOOL, "-f", file});
	expect_stop_releases(p, "<- OK", 0, c, 1);
	unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sim, Sequence,
			 testing::Values(stop_case{"InterruptKey", sender::key, SIGINT,
						   INTERRUPT_KEY},
					 stop_case{"IntToGroup", sender::group, SIGINT},
					 stop_case{"TermToGroup", sender::group, SIGTERM},
					 stop_case{"TermToSimulator", sender::simulator, SIGTERM},
					 stop_case{"Timeout", sender::timeout, SIGTERM}),
			 name_of);

// A second Ctrl-C while the tune example releases PTT does not end it
// before "ptt off" has its answer, which the latency holds back.
TEST(SimTerminal, TuneReleaseOutlastsSecondInterrupt)
{
	program p = start_on_terminal(
		{SIM, "--baud", "0", "--latency", "200", "--", TUNE, "7.074", "usb", "30"},
		{"ZEDUVAR=" + TOOL});
	std::string seen = read_err_until(p, "OK\n", 10);
	ASSERT_NE(seen.find("-> AL~RW_PTT01"), std::string::npos) << seen;
	ASSERT_TRUE(type_keys(p, INTERRUPT_KEY));
	seen += read_err_until(p, "-> AL~RW_PTT00", 10);
	ASSERT_TRUE(type_keys(p, INTERRUPT_KEY));
	program_result r = finish_program(p, 20);
	EXPECT_EQ(r.status, 130) << seen << r.err;
	expect_released(seen + r.err);
}

// A suspended command stops the job: the shell that runs it with job
// control sees it stopped and takes the terminal back, and once continued
// the command has the terminal again. Where nobody could continue the job
// (the simulator leads the session), the suspend key is refused and the
// command goes on.
TEST(SimTerminal, SuspendKeyStopsJob)
{
	const std::string command =
		SIM + " --baud 0 -- /bin/sh -c 'echo ready; read line; echo \"got $line\"'";
	program shell = start_on_terminal(
		{"/bin/sh", "-c",
		 "set -m; " + command +
			 "; echo \"stopped $?\"; read go; fg >/dev/null; echo \"done $?\""});
	ASSERT_EQ(read_line(shell), "ready");
	ASSERT_TRUE(type_keys(shell, SUSPEND_KEY));
	EXPECT_EQ(read_line(shell), "stopped 148");
	// The shell reads the first line, the command the second.
	ASSERT_TRUE(type_keys(shell, "go\nhello\n"));
	program_result r = finish_program(shell, 10);
	EXPECT_EQ(r.out, "got hello\ndone 0\n") << r.err;
	EXPECT_EQ(r.status, 0);

	program alone = start_on_terminal({"/bin/sh", "-c", command});
	ASSERT_EQ(read_line(alone), "ready");
	ASSERT_TRUE(type_keys(alone, SUSPEND_KEY + "hello\n"));
	r = finish_program(alone, 10);
	EXPECT_EQ(r.out, "got hello\n") << r.err;
	EXPECT_EQ(r.status, 0);
}

// A reader of the terminal in the simulator's pipeline is in the
// background while the command has the terminal, and stops there; the
// simulator, in the same group, goes on serving the command. The shell
// gives the pipeline's group the terminal as it starts each of its
// commands, so the simulator starts once the reader runs, the reader reads
// once the command runs, and the command's exchange waits until the reader
// has stopped.
TEST(SimTerminal, PipelineReaderStopsAlone)
{
	std::string base =
		std::string(testing::TempDir()) + "zeduvar-pipeline" + std::to_string(getpid());
	std::string started = base + ".started", reader = base + ".reader";
	unlink(started.c_str());
	unlink(reader.c_str());
	std::string read = "echo $$ > " + reader + "; until [ -e " + started +
			   " ]; do sleep 0.05; done; read x < /dev/tty";
	std::string command = ": > " + started +
			      "; until grep -q \"^State:[[:space:]]*T\" /proc/$(cat " + reader +
			      ")/status; do sleep 0.05; done; " + TOOL + " -r freq 14.2";
	program shell = start_on_terminal({"/bin/sh", "-c",
					   "set -m; /bin/sh -c '" + read + "' | (until [ -s " +
						   reader + " ]; do sleep 0.05; done; exec " + SIM +
						   " --baud 0 -- /bin/sh -c '" + command +
						   "'); echo \"status $?\""});
	program_result r = finish_program(shell, 20);
	// The simulator's, last in the pipeline: it served the command to its end.
	EXPECT_EQ(r.out, "status 0\n");
	std::vector<std::string> lines = log_lines(r.err);
	ASSERT_GE(lines.size(), 3U) << r.err;
	EXPECT_EQ(lines[0], "-> AL~RW_RXF14200000\\r\\n");
	EXPECT_EQ(lines[1], "<- OK\\r\\n");
	EXPECT_EQ(lines[2], "OK") << r.err;
	unlink(started.c_str());
	unlink(reader.c_str());
}

// While the command runs its process group holds the terminal, so it
// reads what is typed there, and the terminal's signals go to it alone.
TEST(SimTerminal, CommandHoldsTerminal)
{
	program p = start_on_terminal({SIM, "--baud", "0", "--", "/bin/sh", "-c",
				       "echo $$; read line; echo \"read $line\""});
	pid_t command = static_cast<pid_t>(atoi(read_line(p).c_str()));
	ASSERT_GT(command, 0);
	EXPECT_EQ(foreground_group(p), command);
	ASSERT_TRUE(type_keys(p, "hello\n"));
	program_result r = finish_program(p, 10);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "read hello\n");
}

} // namespace
