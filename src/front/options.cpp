// SPDX-License-Identifier: MIT
// The command line.
#include "front/options.h"

#include "front/run.h"
#include "serial/port.h"

#include <cstdio>
#include <getopt.h>

namespace {

const char version_banner[] = "@(#)zeduvar version " ZEDUVAR_VERSION
			      " - one command to the transceiver, one answer to the shell\n";

// What --help prints. Kept on purpose: the usage text on errors stays the
// short one that scripts have seen since the first release.
const char help_text[] =
	"Usage: zeduvar [-p port] [-l lines] [-r | -q | -t] [-d] [-v] [--silence seconds]\n"
	"               [--cap seconds] command parameter\n"
	"       zeduvar [-p port] [-l lines] [-r | -q | -t] [-d] [-v] [--silence seconds]\n"
	"               [--cap seconds] -f file\n"
	"       zeduvar --ports\n"
	"       zeduvar --help | --version\n"
	"Sends one command to the transceiver over a serial line; exits 0 when it\n"
	"is acknowledged, 1 when not, 10 on a usage error or a port that cannot\n"
	"be opened.\n"
	"  -p port    the serial device (default: TARV_PORT, else /dev/ttyUSB0), or\n"
	"             tcp:HOST:PORT or rfc2217:HOST:PORT for a serial server on the\n"
	"             network (an IPv6 HOST in brackets)\n"
	"  -l lines   modem lines to set once the port is open, a comma list of\n"
	"             dtr, -dtr, rts, -rts, hupcl, -hupcl (default: TARV_LINES)\n"
	"  -f file    send the commands of file (- for stdin) as one sequence\n"
	"  -r         also print OK on stderr when acknowledged\n"
	"  -q         print nothing, neither OK nor ERROR\n"
	"  -t         copy the transceiver's answer to stdout\n"
	"  -d         log every byte both ways on stderr, as zeduvar-sim logs them\n"
	"  --silence seconds  how long a silence ends the reply, 0.05 to 10\n"
	"             (default: TARV_SILENCE, else 0.5)\n"
	"  --cap seconds      the most one command may take, 1 to 60\n"
	"             (default: TARV_CAP, else 10)\n"
	"  --ports    list the serial ports, their drivers and holders, and exit\n"
	"  -v, --version  print the version and exit\n"
	"  --help     print this text and exit\n"
	"Commands:\n"
	"  ptt on|off               freq MHz\n"
	"  mode am|fm|lsb|usb|cwl|cwu\n"
	"  power qrp|low|high       gain -20|-10|0|+10\n"
	"  who anything             other text (sent as it stands)\n";

// The value of NAME=value in entry, or nullptr when entry sets another.
const char *value_of(const char *entry, const char *name)
{
	for (; *name != '\0'; name++, entry++)
		if (*entry != *name)
			return nullptr;
	return *entry == '=' ? entry + 1 : nullptr;
}

// The TARV_ variables that the options may replace, in one look through
// the environment: a getenv of each would cost every run more than the
// work. The first of a name counts, as for getenv.
void read_variables(char *envp[], run_options *o)
{
	const char *path = nullptr;
	for (char **e = envp; *e != nullptr; e++) {
		const char *entry = *e;
		if (entry[0] != 'T' || entry[1] != 'A' || entry[2] != 'R' || entry[3] != 'V' ||
		    entry[4] != '_')
			continue;
		const char *v;
		if (path == nullptr && (v = value_of(entry + 5, "PORT")) != nullptr)
			path = v;
		else if (o->silence == nullptr && (v = value_of(entry + 5, "SILENCE")) != nullptr)
			o->silence = v;
		else if (o->cap == nullptr && (v = value_of(entry + 5, "CAP")) != nullptr)
			o->cap = v;
	}
	o->path = path != nullptr ? path : DEFAULT_PORT;
}

} // namespace

int read_options(int argc, char *argv[], char *envp[], run_options *o)
{
	read_variables(envp, o);
	static const struct option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'v'},
		{"silence", required_argument, nullptr, 'S'},
		{"cap", required_argument, nullptr, 'C'},
		{"ports", no_argument, nullptr, 'P'},
		{nullptr, 0, nullptr, 0},
	};
	// "+" stops at the command word, so "gain -10" is never an option.
	int c;
	while ((c = getopt_long(argc, argv, "+df:l:p:rqtv", long_options, nullptr)) != -1) {
		switch (c) {
		case 'h':
			fputs(help_text, stdout);
			fflush(stdout);
			return OPTIONS_DONE;
		case 'P':
			o->ports = true;
			break;
		case 'd':
			o->wire_log = true;
			break;
		case 'S':
			o->silence = optarg;
			o->silence_from = "--silence";
			break;
		case 'C':
			o->cap = optarg;
			o->cap_from = "--cap";
			break;
		case 'f':
			o->sequence = optarg;
			break;
		case 'l':
			o->modem = optarg;
			break;
		case 'p':
			o->path = optarg;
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
			fflush(stdout);
			return OPTIONS_DONE;
		default:
			o->errors++;
			break;
		}
	}
	o->first_argument = optind;
	return OPTIONS_RUN;
}
