// SPDX-License-Identifier: MIT
// zeduvar-share's command line.
#include "share/options.h"

#include "common/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/ioctl.h>

namespace {

const char help_text[] =
	"Usage: zeduvar-share [-p port] [-l lines] [--pty path[,release]]...\n"
	"                     [--tty name[,ptt=rts|ptt=dtr][,release]]... [--ptt cat|rts|dtr]\n"
	"                     [--quiet-open ms] [--max-tx seconds]\n"
	"       zeduvar-share --help | --version\n"
	"Holds the transceiver's serial port and gives each program a pseudo-terminal\n"
	"of its own that behaves like the radio: one command line at a time goes to\n"
	"the radio, and the answer to the program that sent it. Prints each pty and\n"
	"the port, logs every transaction on stderr, and serves until SIGINT, SIGTERM\n"
	"or SIGHUP; a keyed radio is released first.\n"
	"  -p port     the serial device (default: TARV_PORT, else /dev/ttyUSB0)\n"
	"  -l lines    modem lines to set once the port is open, a comma list of\n"
	"              dtr, -dtr, rts, -rts, hupcl, -hupcl (default: TARV_LINES)\n"
	"  --pty path[,release]\n"
	"              make path a symlink to a new pty for one program (up to 32);\n"
	"              with release, \"ptt off\" is sent when the program closes it\n"
	"              while the radio is keyed by its command\n"
	"  --tty name[,ptt=rts|ptt=dtr][,release]\n"
	"              make /dev/name a serial port for one program (CUSE), whose\n"
	"              settings and modem lines are its own; with ptt=, raising that\n"
	"              line keys the radio and lowering it releases\n"
	"  --ptt cat|rts|dtr  how a client's line keys the radio: its \"ptt on\" and\n"
	"              \"ptt off\" (default), or the port's RTS or DTR\n"
	"  --max-tx seconds  send \"ptt off\" once the radio has been keyed this long\n"
	"  --quiet-open ms   a PTT line raised within ms of an open keys only if\n"
	"              it is still up then (default: 100)\n"
	"  --help      print this text and exit\n"
	"  --version   print the version and exit\n";

constexpr long MAX_TX_LIMIT_S = 86400;

int usage(const char *format, const char *what)
{
	fprintf(stderr, "zeduvar-share: ");
	fprintf(stderr, format, what);
	fprintf(stderr, "\nTry 'zeduvar-share --help'.\n");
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
	if (o->count + o->tty_count == CLIENTS_MAX)
		return usage("more than 32 clients, from --pty %s", arg);
	for (int i = 0; i < o->count; i++)
		if (strcmp(o->links[i], arg) == 0)
			return usage("--pty %s given twice", arg);
	o->links[o->count] = arg;
	o->release[o->count] = release;
	o->count++;
	return OPTIONS_RUN;
}

// A device name as /dev takes it: no folders, nothing hidden.
bool good_name(const char *name)
{
	size_t len = strlen(name);
	return len > 0 && len < 64 && name[0] != '.' && name[0] != '-' &&
	       strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
		       len;
}

// "NAME[,ptt=rts|ptt=dtr][,release]": the options are cut off in place.
int add_tty(char *arg, share_options *o)
{
	tty_wish w = {arg, 0, false};
	char *comma = strchr(arg, ',');
	if (comma != nullptr) {
		*comma = '\0';
		for (char *item = comma + 1; item != nullptr;) {
			char *next = strchr(item, ',');
			if (next != nullptr)
				*next++ = '\0';
			if (strcmp(item, "release") == 0)
				w.release = true;
			else if (strcmp(item, "ptt=rts") == 0)
				w.ptt_line = TIOCM_RTS;
			else if (strcmp(item, "ptt=dtr") == 0)
				w.ptt_line = TIOCM_DTR;
			else
				return usage(
					"--tty: unknown option \"%s\" (ptt=rts, ptt=dtr, release)",
					item);
			item = next;
		}
	}
	if (!good_name(arg))
		return usage("--tty wants a device name for /dev, of letters, digits, \"_.-\", "
			     "not \"%s\"",
			     arg);
	if (o->count + o->tty_count == CLIENTS_MAX || o->tty_count == TTYS_MAX)
		return usage("too many clients, from --tty %s (32 in all, 16 of them --tty)", arg);
	for (int i = 0; i < o->tty_count; i++)
		if (strcmp(o->ttys[i].name, arg) == 0)
			return usage("--tty %s given twice", arg);
	o->ttys[o->tty_count++] = w;
	return OPTIONS_RUN;
}

// The port's line that keys the radio starts dropped, whatever the plan
// says of it, and the port hangs up on its last close: however
// zeduvar-share and its guardian end, the kernel drops the line then.
int ptt_by_line(share_options *o)
{
	int line = o->ptt_line;
	if (line == 0)
		return OPTIONS_RUN;
	const char *name = line == TIOCM_RTS ? "rts" : "dtr";
	if (o->lines.raise & line)
		return usage("--ptt %s: the lines would key the radio from the start (-l)", name);
	if (o->lines.hupcl == 0)
		return usage("--ptt %s: -hupcl would leave the radio keyed after a crash (-l)",
			     name);
	o->lines.drop |= line;
	o->lines.hupcl = 1;
	return OPTIONS_RUN;
}

// A whole number from least to most, in units of unit_ns.
bool read_span(const char *text, long least, long most, int64_t unit_ns, int64_t *ns)
{
	if (*text < '0' || *text > '9')
		return false;
	char *end;
	long n = strtol(text, &end, 10);
	if (*end != '\0' || n < least || n > most)
		return false;
	*ns = n * unit_ns;
	return true;
}

} // namespace

int read_options(int argc, char *argv[], share_options *o)
{
	static const struct option long_options[] = {
		{"pty", required_argument, nullptr, 'P'},
		{"tty", required_argument, nullptr, 'T'},
		{"max-tx", required_argument, nullptr, 'M'},
		{"quiet-open", required_argument, nullptr, 'Q'},
		{"ptt", required_argument, nullptr, 'K'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	o->port = getenv("TARV_PORT");
	if (o->port == nullptr)
		o->port = "/dev/ttyUSB0";
	const char *lines = nullptr;
	int c;
	while ((c = getopt_long(argc, argv, "+p:l:", long_options, nullptr)) != -1) {
		switch (c) {
		case 'p':
			o->port = optarg;
			break;
		case 'l':
			lines = optarg;
			break;
		case 'P':
			if (add_pty(optarg, o) != OPTIONS_RUN)
				return OPTIONS_USAGE;
			break;
		case 'T':
			if (add_tty(optarg, o) != OPTIONS_RUN)
				return OPTIONS_USAGE;
			break;
		case 'K':
			if (strcmp(optarg, "cat") == 0)
				o->ptt_line = 0;
			else if (strcmp(optarg, "rts") == 0)
				o->ptt_line = TIOCM_RTS;
			else if (strcmp(optarg, "dtr") == 0)
				o->ptt_line = TIOCM_DTR;
			else
				return usage("--ptt wants cat, rts or dtr, not \"%s\"", optarg);
			break;
		case 'Q':
			if (!read_span(optarg, 0, 10000, NS_PER_MS, &o->quiet_ns))
				return usage("--quiet-open wants milliseconds from 0 to 10000, not "
					     "\"%s\"",
					     optarg);
			break;
		case 'M':
			if (!read_span(optarg, 1, MAX_TX_LIMIT_S, NS_PER_S, &o->max_tx_ns))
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
			fprintf(stderr, "Try 'zeduvar-share --help'.\n");
			return OPTIONS_USAGE;
		}
	}
	if (optind < argc)
		return usage("unexpected argument \"%s\"", argv[optind]);
	if (o->count + o->tty_count == 0)
		return usage("no --pty or --tty given: there would be nobody to serve%s", "");
	for (int i = 0; i < o->count; i++)
		if (strcmp(o->links[i], o->port) == 0)
			return usage("--pty %s is the port itself", o->port);
	if (read_station_modem(lines, "zeduvar-share", &o->lines) != 0)
		return OPTIONS_USAGE;
	return ptt_by_line(o);
}
