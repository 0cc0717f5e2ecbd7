// SPDX-License-Identifier: MIT
// The run's state and the ways out of it.
#include "front/run.h"

#include "common/out.h"
#include "common/stops.h"
#include "front/play.h"
#include "front/trace.h"
#include "front/wire.h"
#include "serial/guard.h"

#include <cstdio>
#include <unistd.h>

const char *program_name;
port run_port;
unsigned report_flags = REPORT_ERROR;
int64_t port_taken_ns;

// The writes that may wait for a reader come last, once a stop signal can
// end the run again.
void let_go_of_port()
{
	if (run_port.fd != -1) {
		wire_note("letting go of the port");
		end_guard();
		run_port.kind->close(run_port.fd);
	}
	run_port.fd = -1;
	free_stops();
	free_job_stops();
	free_streams();
	flush_trace();
}

void exit_with_status(int status)
{
	let_go_of_port();
	// Only --help and --version write through stdio's buffers, and they
	// flush them; the C library's exit would run its clean-up for nothing,
	// at a cost a run notices.
	_exit(status);
}

void print_usage()
{
	say("Usage: %s [-p <port>] <cmd> <param>\n"
	    "\t\tptt on|off\n"
	    "\t\tfreq <MHz>\n"
	    "\t\tmode am|fm|lsb|usb|cwl|cwu\n"
	    "\t\tpower qrp|low|high\n"
	    "\t\tgain -20|-10|0|+10\n",
	    program_name);
	exit_with_status(STATUS_USAGE);
}
