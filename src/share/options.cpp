// SPDX-License-Identifier: MIT
// zeduvar-share's command line.
#include "share/options.h"

#include "common/clock.h"
#include "common/out.h"
#include "core/limits.h"
#include "serial/port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/ioctl.h>

namespace {

const char help_text[] =
	"Usage: zeduvar-share [-p port] [-l lines] [--pty path[,release]]...\n"
	"                     [--listen [host:]port[,rfc2217][,release]]... [--max-tx seconds]\n"
	"                     [--tty name[,ptt=rts|ptt=dtr][,release]]... [--ptt cat|rts|dtr]\n"
	"                     [--quiet-open ms] [--silence seconds] [--cap seconds]\n"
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
	"  --listen [host:]port[,rfc2217][,release]\n"
	"              take TCP connections on port, each a client like a pty's (up\n"
	"              to 16 at once); on the loopback address unless host names\n"
	"              another; rfc2217 answers the telnet COM-PORT option; with\n"
	"              release, \"ptt off\" is sent when the connection closes or\n"
	"              its link is silent for 6 s while the radio is keyed by it\n"
	"  --tty name[,ptt=rts|ptt=dtr][,release]\n"
	"              make /dev/name a serial port for one program (CUSE), whose\n"
	"              settings and modem lines are its own; with ptt=, raising that\n"
	"              line keys the radio and lowering it releases\n"
	"  --ptt cat|rts|dtr  how a client's line keys the radio: its \"ptt on\" and\n"
	"              \"ptt off\" (default), or the port's RTS or DTR\n"
	"  --quiet-open ms   a PTT line raised within ms of an open keys only if\n"
	"              it is still up then (default: 100)\n"
	"  --max-tx seconds  send \"ptt off\" once the radio has been keyed this long\n"
	"  --silence seconds  how long a silence ends the radio's answer, 0.05 to 10\n"
	"              (default: TARV_SILENCE, else 0.5)\n"
	"  --cap seconds     the most one transaction may take, 1 to 60\n"
	"              (default: TARV_CAP, else 10)\n"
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

// Cuts ",release" and, where rfc2217 is not nullptr, ",rfc2217" off arg
// in place and says which were given.
int read_items(const char *option, char *arg, bool *release, bool *rfc2217)
{
	char *comma = strchr(arg, ',');
	if (comma == nullptr)
		return OPTIONS_RUN;
	*comma = '\0';
	for (char *item = comma + 1; item != nullptr;) {
		char *next = strchr(item, ',');
		if (next != nullptr)
			*next++ = '\0';
		if (strcmp(item, "release") == 0) {
			*release = true;
		} else if (rfc2217 != nullptr && strcmp(item, "rfc2217") == 0) {
			*rfc2217 = true;
		} else {
			say("zeduvar-share: %s: unknown option \"%s\" (%s)\n", option, item,
			    rfc2217 != nullptr ? "rfc2217, release" : "release");
			say("Try 'zeduvar-share --help'.\n");
			return OPTIONS_USAGE;
		}
		item = next;
	}
	return OPTIONS_RUN;
}

// "PATH[,release]": the options are cut off in place.
int add_pty(char *arg, share_options *o)
{
	bool release = false;
	if (read_items("--pty", arg, &release, nullptr) != OPTIONS_RUN)
		return OPTIONS_USAGE;
	if (*arg == '\0')
		return usage("--pty wants a path%s", "");
	if (o->count + o->tty_count == PTYS_MAX)
		return usage("more than 32 ptys and ttys, from --pty %s", arg);
	for (int i = 0; i < o->count; i++)
		if (strcmp(o->links[i], arg) == 0)
			return usage("--pty %s given twice", arg);
	o->links[o->count] = arg;
	o->release[o->count] = release;
	o->count++;
	return OPTIONS_RUN;
}

bool is_port_number(const char *text)
{
	char *end;
	long n = strtol(text, &end, 10);
	return *text >= '0' && *text <= '9' && *end == '\0' && n >= 0 && n <= 65535;
}

// "[HOST:]PORT[,rfc2217][,release]", an IPv6 HOST in brackets: cut apart
// in place.
int add_listen(char *arg, share_options *o)
{
	if (o->listen_count == LISTENS_MAX)
		return usage("more than 8 --listen, from --listen %s", arg);
	listen_item &l = o->listens[o->listen_count];
	l = {};
	if (read_items("--listen", arg, &l.release, &l.rfc2217) != OPTIONS_RUN)
		return OPTIONS_USAGE;
	char *colon = strrchr(arg, ':');
	l.port = arg;
	if (*arg == '[') {
		char *close = strchr(arg, ']');
		if (close == nullptr || close[1] != ':')
			return usage("--listen %s: an address in brackets wants \":PORT\" after it",
				     arg);
		*close = '\0';
		l.host = arg + 1;
		l.port = close + 2;
	} else if (colon != nullptr) {
		if (strchr(arg, ':') != colon)
			return usage("--listen %s: an IPv6 address goes in brackets, as [::1]:PORT",
				     arg);
		*colon = '\0';
		l.host = arg;
		l.port = colon + 1;
	}
	if (l.host != nullptr && *l.host == '\0')
		return usage("--listen wants an address before \":\"%s", "");
	if (!is_port_number(l.port))
		return usage("--listen wants a port number from 0 to 65535, not \"%s\"", l.port);
	o->listen_count++;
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
	if (o->count + o->tty_count == PTYS_MAX || o->tty_count == TTYS_MAX)
		return usage("too many clients, from --tty %s (32 ptys and ttys, 16 of them ttys)",
			     arg);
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
	if (o->modem.raise & line)
		return usage("--ptt %s: the lines would key the radio from the start (-l)", name);
	if (o->modem.hupcl == 0)
		return usage("--ptt %s: -hupcl would leave the radio keyed after a crash (-l)",
			     name);
	o->modem.drop |= line;
	o->modem.hupcl = 1;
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

// A slow link's limit, from its option, else its variable, else the
// default *ms keeps; the same words as the tool's for a wrong one.
int read_limit(const char *given, const char *option, const char *variable, int min_ms, int max_ms,
	       int *ms)
{
	const char *name = option;
	const char *text = given;
	if (text == nullptr) {
		name = variable;
		text = getenv(variable);
	}
	if (text == nullptr)
		return OPTIONS_RUN;
	int wanted = limit_ms(text, min_ms, max_ms);
	if (wanted < 0) {
		char words[128 + 4096];
		limit_words(name, text, min_ms, max_ms, words, sizeof words);
		return usage("%s", words);
	}
	*ms = wanted;
	return OPTIONS_RUN;
}

} // namespace

int read_options(int argc, char *argv[], share_options *o)
{
	static const struct option long_options[] = {
		{"pty", required_argument, nullptr, 'P'},
		{"listen", required_argument, nullptr, 'L'},
		{"tty", required_argument, nullptr, 'T'},
		{"ptt", required_argument, nullptr, 'K'},
		{"quiet-open", required_argument, nullptr, 'Q'},
		{"max-tx", required_argument, nullptr, 'M'},
		{"silence", required_argument, nullptr, 'S'},
		{"cap", required_argument, nullptr, 'C'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	o->port = getenv("TARV_PORT");
	if (o->port == nullptr)
		o->port = DEFAULT_PORT;
	const char *modem = nullptr;
	const char *silence = nullptr, *cap = nullptr;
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
		case 'L':
			if (add_listen(optarg, o) != OPTIONS_RUN)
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
		case 'S':
			silence = optarg;
			break;
		case 'C':
			cap = optarg;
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
	if (read_limit(silence, "--silence", "TARV_SILENCE", SILENCE_MIN_MS, SILENCE_MAX_MS,
		       &o->silence_ms) != OPTIONS_RUN ||
	    read_limit(cap, "--cap", "TARV_CAP", CAP_MIN_MS, CAP_MAX_MS, &o->cap_ms) != OPTIONS_RUN)
		return OPTIONS_USAGE;
	if (o->count == 0 && o->listen_count == 0 && o->tty_count == 0)
		return usage("no --pty given, nor --listen or --tty: there would be nobody to "
			     "serve%s",
			     "");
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
	return ptt_by_line(o);
}
