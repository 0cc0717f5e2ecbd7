// zeduvar: send one command to the transceiver and report whether it was
// acknowledged, through the exit status.
#include "front/encode.h"
#include "front/run.h"
#include "serial/exchange.h"
#include "serial/line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char version_banner[] = "@(#)zeduvar version " ZEDUVAR_VERSION
			      " - one command to the transceiver, one answer to the shell\n";

// Started with stdin, stdout or stderr closed (cron, "2>&-"), the port
// would take that number and receive messages or the trace; /dev/null
// takes it instead.
void fill_std_fds()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", O_RDWR);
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
	int c;
	while ((c = getopt(argc, argv, "+p:rqtv")) != -1) {
		switch (c) {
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
			fputs(version_banner + 4, stdout);
			exit_with_status(STATUS_OK);
		default:
			option_errors++;
			break;
		}
	}
	if (argc - optind != 2)
		print_usage();
	const char *word = argv[optind];
	const char *param = argv[optind + 1];
	if (option_errors != 0)
		print_usage();

	int fd = open_port(path);
	if (fd < 0)
		return STATUS_USAGE;
	port_fd = fd;
	configure_line(port_fd, B9600, 0);
	set_read_timeout(port_fd, 0);

	char command_text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, command_text) != 0)
		print_usage();

	int status = exchange_command(command_text, port_fd);
	if (status != 0 && (report_flags & REPORT_ERROR))
		fwrite("ERROR\n", 1, 6, stderr);
	if (status == 0 && (report_flags & REPORT_OK))
		fwrite("OK\n", 1, 3, stderr);
	exit_with_status(status);
}
