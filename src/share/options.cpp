// SPDX-License-Identifier: MIT
// zeduvar-share's command line.
#include "share/options.h"

#include "common/clock.h"
#include "common/out.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

const char help_text[] =
	"Usage: zeduvar-share [-p port] [-l lines] --pty path[,release]... [--max-tx seconds]\n"
	"       zeduvar-share --help | --version\n"
	"Holds the transceiver's serial port and gives each program a pseudo-terminal\n"
	"of its own that behaves like the radio: one command line at a time goes to\n"
	"the radio, and the answer to the program that sent it. Prints each pty and\n"
	"the port, logs every transaction on stderr, and serves until SIGINT, SIGTERM\n"
	"or SIGHUP; a keyed radio is released first.\n"
	"  -p port     the serial device (default: TARV_PORT, else /dev/ttyUSB0), or\n"
	"              tcp:HOST:PORT or rfc2217:HOST:PORT on the network\n"
	"  -l lines    modem lines to set once the port is open, a comma list of\n"
	"              dtr, -dtr, rts, -rts, hupcl, -hupcl (default: TARV_LINES)\n"
	"  --pty path[,release]\n"
	"              make path a symlink to a new pty for one program (up to 32);\n"
	"              with release, \"ptt off\" is sent when the program closes it\n"
	"              while the radio is keyed by its command\n"
	"  --max-tx seconds  send \"ptt off\" once the radio has been keyed this long\n"
	"  --help      print this text and exit\n"
	"  --version   print the version and exit\n";

constexpr long MAX_TX_LIMIT_S = 86400;

int usage(const char *format, const char *what)
{
	char text[512 + 4096];
	snprintf(text, sizeof text, format, what);
	say("zeduvar-share: %s\nTry 'zeduvar-share --help'.\n", text);
	return OPTIONS_USAGE;
}

// "PATH[,release]": the options are cut off in place.
int add_pty(char *arg, share_options *o)
{
	char *comma = strchr(arg, ',');
	bool release = false;
	if (comma != nullptr) {
		*comma = '\0';
		for (char *item = comma + 1; item != nullptr;) {
			char *next = strchr(item, ',');
			if (next != nullptr)
				*next++ = '\0';
			if (strcmp(item, "release") != 0)
				return usage("--pty: unknown option \"%s\" (release)", item);
			release = true;
			item = next;
		}
	}
	if (*arg == '\0')
		return usage("--pty wants a path%s", "");
	if (o->count == CLIENTS_MAX)
		return usage("more than 32 ptys, from --pty %s", arg);
	for (int i = 0; i < o->count; i++)
		if (strcmp(o->links[i], arg) == 0)
			return usage("--pty %s given twice", arg);
	o->links[o->count] = arg;
	o->release[o->count] = release;
	o->count++;
	return OPTIONS_RUN;
}

bool read_seconds(const char *text, int64_t *ns)
{
	if (*text < '0' || *text > '9')
		return false;
	char *end;
	long s = strtol(text, &end, 10);
	if (*end != '\0' || s < 1 || s > MAX_TX_LIMIT_S)
		return false;
	*ns = s * NS_PER_S;
	return true;
}

} // namespace

int read_options(int argc, char *argv[], share_options *o)
{
	static const struct option long_options[] = {
		{"pty", required_argument, nullptr, 'P'},
		{"max-tx", required_argument, nullptr, 'M'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	o->port = getenv("TARV_PORT");
	if (o->port == nullptr)
		o->port = "/dev/ttyUSB0";
	const char *modem = nullptr;
	int c;
	while ((c = getopt_long(argc, argv, "+p:l:", long_options, nullptr)) != -1) {
		switch (c) {
		case 'p':
			o->port = optarg;
			break;
		case 'l':
			modem = optarg;
			break;
		case 'P':
			if (add_pty(optarg, o) != OPTIONS_RUN)
				return OPTIONS_USAGE;
			break;
		case 'M':
			if (!read_seconds(optarg, &o->max_tx_ns))
				return usage(
					"--max-tx wants whole seconds from 1 to 86400, not \"%s\"",
					optarg);
			break;
		case 'h':
			fputs(help_text, stdout);
			return OPTIONS_DONE;
		case 'V':
			fputs("zeduvar-share version " ZEDUVAR_VERSION
			      " - one radio for every program of the station\n",
			      stdout);
			return OPTIONS_DONE;
		default:
			say("Try 'zeduvar-share --help'.\n");
			return OPTIONS_USAGE;
		}
	}
	if (optind < argc)
		return usage("unexpected argument \"%s\"", argv[optind]);
	if (o->count == 0)
		return usage("no --pty given: there would be nobody to serve%s", "");
	for (int i = 0; i < o->count; i++)
		if (strcmp(o->links[i], o->port) == 0)
			return usage("--pty %s is the port itself", o->port);
	modem_typo typo;
	if (read_station_modem(modem, &o->modem, &typo) != 0) {
		char text[256 + 4096];
		modem_typo_words(typo, text, sizeof text);
		say("zeduvar-share: %s", text);
		return OPTIONS_USAGE;
	}
	return OPTIONS_RUN;
}
