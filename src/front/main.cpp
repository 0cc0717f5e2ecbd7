// SPDX-License-Identifier: MIT
// zeduvar: send one command to the transceiver and report whether it was
// acknowledged, through the exit status.
#include "front/encode.h"
#include "front/exit.h"
#include "front/play.h"
#include "front/sequence.h"
#include "serial/exchange.h"
#include "serial/line.h"
#include "serial/modem.h"
#include "serial/port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

const char version_banner[] = "@(#)zeduvar version " ZEDUVAR_VERSION
			      " - one command to the transceiver, one answer to the shell\n";

// What --help prints; the usage text on errors stays the short one that
// scripts have seen since the first release.
const char help_text[] =
	"Usage: zeduvar [-p port] [-l lines] [-r | -q | -t] [-v] command parameter\n"
	"       zeduvar [-p port] [-l lines] [-r | -q | -t] [-v] -f file\n"
	"       zeduvar --help | --version\n"
	"Sends one command to the transceiver over a serial line; exits 0 when it\n"
	"is acknowledged, 1 when not, 10 on a usage error or a port that cannot\n"
	"be opened.\n"
	"  -p port    the serial device (default: TARV_PORT, else /dev/ttyUSB0)\n"
	"  -l lines   modem lines to set once the port is open, a comma list of\n"
	"             dtr, -dtr, rts, -rts, hupcl, -hupcl (default: TARV_LINES)\n"
	"  -f file    send the commands of file (- for stdin) as one sequence\n"
	"  -r         also print OK on stderr when acknowledged\n"
	"  -q         print nothing, neither OK nor ERROR\n"
	"  -t         copy the transceiver's answer to stdout\n"
	"  -v, --version  print the version and exit\n"
	"  --help     print this text and exit\n"
	"Commands:\n"
	"  ptt on|off               freq MHz\n"
	"  mode am|fm|lsb|usb|cwl|cwu\n"
	"  power qrp|low|high       gain -20|-10|0|+10\n"
	"  who anything             other text (sent as it stands)\n";

// Started with stdin, stdout or stderr closed (cron, "2>&-"), the port
// would take that number and receive messages or the trace; /dev/null
// takes it instead.
void fill_std_fds()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", O_RDWR);
}

// The sequence's text and steps, read in full before the port is touched.
char sequence_text[SEQUENCE_BYTES];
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
	long len = read_sequence(path, sequence_text, sizeof sequence_text);
	if (len < 0 && errno == EFBIG) {
		fprintf(stderr, "%s:%zu: more than %zu bytes\n", name,
			count_lines(sequence_text, sizeof sequence_text), sizeof sequence_text);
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
line_plan modem_plan;

// Reads a LINES text given by source ("-l" or "TARV_LINES") into plan; an
// unknown item ends the run with STATUS_USAGE before the port is touched.
void read_lines(const char *text, const char *source, line_plan *plan)
{
	const char *bad;
	if (parse_lines(text, plan, &bad) == 0)
		return;
	fprintf(stderr, "%s: %s: unknown item \"%.*s\" (dtr, -dtr, rts, -rts, hupcl, -hupcl)\n",
		program_name, source, static_cast<int>(strcspn(bad, ",")), bad);
	exit_with_status(STATUS_USAGE);
}

// Opens, locks and sets up the port as every run does; false when it
// cannot be opened (the message is out). The modem lines come first, so
// that an interface keyed by DTR or RTS is released as soon as it can be.
bool take_port(const char *path)
{
	int fd = open_port(path, modem_plan);
	if (fd < 0)
		return false;
	port_fd = fd;
	if (!plan_empty(modem_plan) && set_modem_lines(port_fd, modem_plan) != 0)
		fprintf(stderr, "Can't set modem lines on %s - %s\n", path, strerror(errno));
	// A line set-up that fails is reported and the run goes on, on purpose:
	// /dev/null and odd devices have always carried the command this way.
	configure_line(port_fd, B9600, 0);
	set_read_timeout(port_fd, 0);
	return true;
}

void report(int status)
{
	if (status != 0 && (report_flags & REPORT_ERROR))
		fwrite("ERROR\n", 1, 6, stderr);
	if (status == 0 && (report_flags & REPORT_OK))
		fwrite("OK\n", 1, 3, stderr);
}

} // namespace

int main(int argc, char *argv[])
{
	fill_std_fds();
	program_name = argv[0];
	const char *path = getenv("TARV_PORT");
	if (path == nullptr)
		path = "/dev/ttyUSB0";

	// "+" stops at the command word, so "gain -10" is never an option.
	int option_errors = 0;
	const char *sequence = nullptr;
	const char *lines = nullptr;
	static const struct option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'v'},
		{nullptr, 0, nullptr, 0},
	};
	int c;
	while ((c = getopt_long(argc, argv, "+f:l:p:rqtv", long_options, nullptr)) != -1) {
		switch (c) {
		case 'h':
			fputs(help_text, stdout);
			exit_with_status(STATUS_OK);
		case 'f':
			sequence = optarg;
			break;
		case 'l':
			lines = optarg;
			break;
		case 'p':
			path = optarg;
			break;
		case 'r':
			report_flags |= REPORT_OK;
			break;
		case 'q':
			report_flags = 0;
			break;
		case 't':
			report_flags = TRACE_REPLY;
			break;
		case 'v':
			// The banner starts with "@(#)" for what(1); the user sees the rest.
			fputs(version_banner + 4, stdout);
			exit_with_status(STATUS_OK);
		default:
			option_errors++;
			break;
		}
	}
	// A station's default is checked even when -l replaces it, so that a
	// mistake in it shows on the first run and not on the first without -l.
	line_plan station;
	const char *station_lines = getenv("TARV_LINES");
	if (station_lines != nullptr)
		read_lines(station_lines, "TARV_LINES", &station);
	if (lines != nullptr)
		read_lines(lines, "-l", &modem_plan);
	else
		modem_plan = station;

	if (sequence != nullptr) {
		if (argc != optind || option_errors != 0)
			print_usage();
		const char *name = strcmp(sequence, "-") == 0 ? "stdin" : sequence;
		size_t count = load_sequence(sequence, name);
		catch_stops();
		if (!take_port(path))
			return STATUS_USAGE;
		int status = play_sequence(name, sequence_steps, count);
		report(status);
		exit_with_status(status);
	}
	if (argc - optind != 2)
		print_usage();
	const char *word = argv[optind];
	const char *param = argv[optind + 1];
	if (option_errors != 0)
		print_usage();

	// The port is opened and set up before the word is looked at, as it has
	// always been: an unknown word still leaves the line configured, and
	// with a missing port the open's message comes first. Kept on purpose.
	if (!take_port(path))
		return STATUS_USAGE;

	char command_text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, command_text) != 0)
		print_usage();

	int status = exchange_command(command_text, port_fd);
	report(status);
	exit_with_status(status);
}
