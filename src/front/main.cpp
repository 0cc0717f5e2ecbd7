// SPDX-License-Identifier: MIT
// zeduvar: send one command to the transceiver and report whether it was
// acknowledged, through the exit status.
#include "common/out.h"
#include "common/stops.h"
#include "core/encode.h"
#include "front/options.h"
#include "front/play.h"
#include "front/run.h"
#include "front/sequence.h"
#include "front/wire.h"
#include "serial/exchange.h"
#include "serial/line.h"
#include "serial/modem.h"
#include "serial/port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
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

// Reads and checks the sequence in path, called name in messages; a
// rejected one ends the run with STATUS_USAGE before anything is sent.
size_t load_sequence(const char *path, const char *name)
{
	long len = read_sequence(path, sequence_text, SEQUENCE_BYTES);
	if (len < 0 && errno == EFBIG) {
		fprintf(stderr, "%s:%zu: more than %zu bytes\n", name,
			count_lines(sequence_text, SEQUENCE_BYTES), SEQUENCE_BYTES);
		exit_with_status(STATUS_USAGE);
	}
	if (len < 0) {
		fprintf(stderr, "%s: %s\n", name, strerror(errno));
		exit_with_status(STATUS_USAGE);
	}
	rejection why;
	long count = parse_sequence(sequence_text, static_cast<size_t>(len), sequence_steps,
				    SEQUENCE_MAX, &why);
	if (count < 0) {
		fprintf(stderr, "%s:%zu: %s\n", name, why.line, why.reason);
		exit_with_status(STATUS_USAGE);
	}
	return static_cast<size_t>(count);
}

// What the station asks of the modem lines, from -l or TARV_LINES.
modem_plan station_modem;

// Reads a LINES text given by source ("-l" or "TARV_LINES") into plan; an
// unknown item ends the run with STATUS_USAGE before the port is touched.
void read_modem_plan(const char *text, const char *source, modem_plan *plan)
{
	const char *bad;
	if (parse_modem_plan(text, plan, &bad) == 0)
		return;
	fprintf(stderr, "%s: %s: unknown item \"%.*s\" (dtr, -dtr, rts, -rts, hupcl, -hupcl)\n",
		program_name, source, static_cast<int>(strcspn(bad, ",")), bad);
	exit_with_status(STATUS_USAGE);
}

// Opens, locks and sets up the port as every run does; false when it
// cannot be opened (the message is out). A stop signal during the wait for
// the port leaves it unopened and true returned: the play that follows
// tells of the stop and sends nothing. The modem lines come first, so that
// an interface keyed by DTR or RTS is released as soon as it can be.
bool take_port(const char *path)
{
	wire_note("opening %s", path);
	int fd = open_port(path, station_modem, stop_descriptor());
	if (fd == OPEN_STOPPED)
		return true;
	if (fd < 0)
		return false;
	port_fd = fd;
	hold_job_stops();
	wire_note("open, flock and lock files held");
	modem_outcome modem = set_up_modem(port_fd, path, station_modem);
	if (modem == MODEM_NONE_ON_PTY)
		wire_note("a pty: no modem lines to set");
	else if (modem == MODEM_SET)
		wire_note("modem lines set");
	// Kept on purpose: a line set-up that fails is reported and the run goes
	// on, as /dev/null and odd devices have always carried the command.
	int line = configure_line(port_fd, B9600, 0);
	set_read_timeout(port_fd, 0);
	if (line == 0)
		wire_note("line set: 9600 8N1, raw, VMIN 0, VTIME 5");
	return true;
}

// The port is let go first: a reader of stderr who reads late then delays
// only the report, never the radio.
[[noreturn]] void end_run(int status)
{
	let_go_of_port();
	if (status != 0 && (report_flags & REPORT_ERROR))
		fwrite("ERROR\n", 1, 6, stderr);
	if (status == 0 && (report_flags & REPORT_OK))
		fwrite("OK\n", 1, 3, stderr);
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

int main(int argc, char *argv[])
{
	fill_std_fds();
	// A reader of stdout or stderr that went away, or a log past the file
	// size limit, must not end the run before it has released the
	// transmitter; the write just fails.
	ignore_write_signals();
	program_name = argv[0];
	run_options o;
	read_options(argc, argv, &o);
	if (o.wire_log)
		start_wire_log();
	// -l replaces the station's default as -p does TARV_PORT: it is not
	// even looked at.
	if (o.modem != nullptr)
		read_modem_plan(o.modem, "-l", &station_modem);
	else if (const char *station = getenv("TARV_LINES"))
		read_modem_plan(station, "TARV_LINES", &station_modem);
	int left = argc - o.first_argument;

	if (o.sequence != nullptr) {
		if (left != 0 || o.errors != 0)
			print_usage();
		const char *name = strcmp(o.sequence, "-") == 0 ? "stdin" : o.sequence;
		size_t count = load_sequence(o.sequence, name);
		// Nothing to send: the port is not even opened.
		if (count == 0)
			end_run(STATUS_OK);
		catch_stops();
		if (!take_port(o.path))
			return open_failed();
		end_run(play_sequence(name, sequence_steps, count));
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
	if (!take_port(o.path))
		return open_failed();

	char command_text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, command_text) != 0)
		print_usage();

	end_run(play_command(command_text));
}
