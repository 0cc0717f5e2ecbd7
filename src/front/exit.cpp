// SPDX-License-Identifier: MIT
// The ways out of a run, and the state they need.
#include "front/exit.h"

#include "front/trace.h"
#include "serial/port.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const char *program_name;
int port_fd;
unsigned report_flags = REPORT_ERROR;

void exit_with_status(int status)
{
	if (port_fd != 0)
		close_port(port_fd);
	flush_trace();
	exit(status);
}

void print_usage()
{
	fprintf(stderr,
		"Usage: %s [-p <port>] <cmd> <param>\n"
		"\t\tptt on|off\n"
		"\t\tfreq <MHz>\n"
		"\t\tmode am|fm|lsb|usb|cwl|cwu\n"
		"\t\tpower qrp|low|high\n"
		"\t\tgain -20|-10|0|+10\n",
		program_name);
	exit_with_status(STATUS_USAGE);
}
