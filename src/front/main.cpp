// SPDX-License-Identifier: MIT
// zeduvar: send one command to the transceiver and report whether it was
// acknowledged, through the exit status.
#include "common/clock.h"
#include "common/out.h"
#include "common/stops.h"
#include "core/encode.h"
#include "front/limits.h"
#include "front/options.h"
#include "front/play.h"
#include "front/ports.h"
#include "front/report.h"
#include "front/run.h"
#include "front/sequence.h"
#include "front/wire.h"
#include "serial/exchange.h"
#include "serial/modem.h"
#include "serial/take.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The sequence's text and steps, read in full before the port is touched;
// one byte more than a text may hold, for the NUL that ends its last line.
char sequence_text[SEQUENCE_BYTES + 1];
sequence_step sequence_steps[SEQUENCE_MAX];

size_t count_lines(const char *text, size_t len)
{
	size_t lines = 1;
	for (size_t i = 0; i < len; i++)
		lines += text[i] == '\n';
	return lines;
}

// Reads and checks the sequence in path, called name in messages.
// Returns how many steps it has, or -1 after the message of a rejected
// one, which ends the run with STATUS_USAGE before anything is sent.
long load_sequence(const char *path, const char *name)
{
	long len = read_sequence(path, sequence_text, SEQUENCE_BYTES);
	if (len < 0 && errno == EFBIG) {
		say("%s:%zu: more than %zu bytes\n", name,
		    count_lines(sequence_text, SEQUENCE_BYTES), SEQUENCE_BYTES);
		return -1;
	}
	if (len < 0) {
		say("%s: %s\n", name, strerror(errno));
		return -1;
	}
	rejection why;
	long count = parse_sequence(sequence_text, static_cast<size_t>(len), sequence_steps,
				    SEQUENCE_MAX, &why);
	if (count < 0)
		say("%s:%zu: %s\n", name, why.line, why.reason);
	return count;
}

// What the station asks of the modem lines, from -l or TARV_LINES.
modem_plan station_modem;

void note_taking(const char *what)
{
	wire_note("%s", what);
}

void opened(const port &p)
{
	run_port = p;
}

// Opens, locks and sets up the port as every run does; false when it
// cannot be opened, after the message. A stop signal during the wait for
// the port leaves it unopened and true returned: the play that follows
// tells of the stop and sends nothing.
bool take_run_port(const char *path)
{
	wire_note("opening %s", path);
	port_taken_ns = now_ns();
	take_hooks hooks;
	hooks.stop_fd = stop_descriptor();
	hooks.opened = opened;
	hooks.note = note_taking;
	hooks.fault = say_fault;
	port taken;
	port_fault why;
	if (take_port(path, station_modem, hooks, &taken, &why) == 0 ||
	    why.what == PORT_OPEN_STOPPED)
		return true;
	say_fault(why);
	return false;
}

// The port is let go first: a reader of stderr who reads late then delays
// only the report, never the radio.
[[noreturn]] void end_run(int status)
{
	let_go_of_port();
	if (status != 0 && (report_flags & REPORT_ERROR))
		say("ERROR\n");
	if (status == 0 && (report_flags & REPORT_OK))
		say("OK\n");
	exit_with_status(status);
}

// Kept on purpose: a port that cannot be opened ends the run by returning
// from main, with nothing to close; what the held streams kept is written.
int open_failed()
{
	let_go_of_port();
	return STATUS_USAGE;
}

} // namespace

int main(int argc, char *argv[], char *envp[])
{
	fill_std_fds();
	// A reader of stdout or stderr that went away, or a log past the file
	// size limit, must not end the run before it has released the
	// transmitter; the write just fails.
	ignore_write_signals();
	program_name = argv[0];
	run_options o;
	if (read_options(argc, argv, envp, &o) == OPTIONS_DONE)
		exit_with_status(STATUS_OK);
	// Nothing else of the command line counts: no port is opened.
	if (o.ports)
		exit_with_status(print_ports());
	if (o.wire_log)
		start_wire_log();
	// An unknown item, or a limit out of bounds, ends the run before the
	// port is touched.
	if (read_link_limits(o) != 0)
		exit_with_status(STATUS_USAGE);
	modem_typo typo;
	if (read_station_modem(o.modem, &station_modem, &typo) != 0) {
		say_modem_typo(typo);
		exit_with_status(STATUS_USAGE);
	}
	int left = argc - o.first_argument;

	if (o.sequence != nullptr) {
		if (left != 0 || o.errors != 0)
			print_usage();
		const char *name = strcmp(o.sequence, "-") == 0 ? "stdin" : o.sequence;
		long count = load_sequence(o.sequence, name);
		if (count < 0)
			exit_with_status(STATUS_USAGE);
		// Nothing to send: the port is not even opened.
		if (count == 0)
			end_run(STATUS_OK);
		catch_stops();
		if (!take_run_port(o.path))
			return open_failed();
		end_run(play_sequence(name, sequence_steps, static_cast<size_t>(count)));
	}
	if (left != 2)
		print_usage();
	const char *word = argv[o.first_argument];
	const char *param = argv[o.first_argument + 1];
	if (o.errors != 0)
		print_usage();

	// Kept on purpose: the port is opened and set up before the word is
	// looked at, so an unknown word still leaves the line configured, and
	// with a missing port the open's message comes first.
	catch_stops();
	if (!take_run_port(o.path))
		return open_failed();

	char command_text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, command_text) != 0)
		print_usage();

	end_run(play_command(command_text));
}
