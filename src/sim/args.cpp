// SPDX-License-Identifier: MIT
// The simulator's command line.
#include "sim/args.h"

#include "common/out.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// A whole decimal number from min to max, and nothing after it.
bool parse_number(const char *text, long long min, long long max, long long *out)
{
	// strtoll would skip leading blanks and take a sign, so the first character must be a digit:
	// "", " 5" and "+5" are all refused here.
	if (*text < '0' || *text > '9')
		return false;
	char *end;
	// strtoll sets errno on overflow but does not clear it on success, so an old error would
	// refuse a good number.
	errno = 0;
	long long v = strtoll(text, &end, 10);
	if (errno != 0 || *end != '\0' || v < min || v > max)
		return false;
	*out = v;
	return true;
}

// Cuts text in two at the colon, so it must be writable, and puts the colon back so that a refusal
// can quote the whole argument. r changes only on success.
bool parse_range(char *text, rig &r)
{
	char *colon = strchr(text, ':');
	if (colon == nullptr)
		return false;
	*colon = '\0';
	long long lo, hi;
	bool ok = parse_number(text, 0, 2147483647, &lo) &&
		  parse_number(colon + 1, 0, 2147483647, &hi);
	*colon = ':';
	// When the first half fails, hi was not set; testing ok first keeps it from being read.
	if (!ok || lo > hi)
		return false;
	r.lo = lo;
	r.hi = hi;
	return true;
}

// "HOST:PORT" with a port number that TCP has.
bool valid_address(const char *host_port)
{
	// The last colon, so that a host with its own, as in "[::1]:4000", still splits before the
	// port.
	const char *colon = strrchr(host_port, ':');
	long long port;
	return colon != nullptr && colon != host_port && parse_number(colon + 1, 0, 65535, &port);
}

// Names what is wrong and where the help is, as getopt_long does for the
// options it refuses itself.
reading refuse(const char *format, const char *what)
{
	say("zeduvar-sim: ");
	say(format, what);
	say("\nTry 'zeduvar-sim --help'.\n");
	return BAD;
}

} // namespace

reading read_args(int argc, char *argv[], sim_args *a)
{
	static const struct option options[] = {
		{"baud", required_argument, nullptr, 'b'},
		{"range", required_argument, nullptr, 'r'},
		{"latency", required_argument, nullptr, 'l'},
		{"echo", no_argument, nullptr, 'e'},
		{"silent", no_argument, nullptr, 's'},
		{"link", required_argument, nullptr, 'k'},
		{"tcp", required_argument, nullptr, 't'},
		{"rfc2217", no_argument, nullptr, 'f'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	long long v;
	int c;
	// The "+" stops at the first word that is no option, which leaves COMMAND's own options to it.
	while ((c = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
		switch (c) {
		case 'b':
			if (!parse_number(optarg, 0, 4000000, &v))
				return refuse("--baud wants bits per second from 0 to 4000000, "
					      "not \"%s\"",
					      optarg);
			// Ten bit times a byte: 9600 gives 10000000000 / 9600 = 1041666 ns. Zero is kept apart
			// from the division.
			a->options.byte_ns = v == 0 ? 0 : 10 * 1000000000LL / v;
			break;
		case 'r':
			if (!parse_range(optarg, a->radio))
				return refuse("--range wants LO:HI, whole Hz from 0 to 2147483647 "
					      "and LO not above HI, not \"%s\"",
					      optarg);
			break;
		case 'l':
			if (!parse_number(optarg, 0, 60000, &v))
				return refuse("--latency wants milliseconds from 0 to 60000, "
					      "not \"%s\"",
					      optarg);
			a->options.latency_ns = v * 1000000LL;
			break;
		case 'e':
			a->options.echo = true;
			break;
		case 's':
			a->options.silent = true;
			break;
		case 'k':
			a->link = optarg;
			break;
		case 't':
			if (!valid_address(optarg))
				return refuse("--tcp wants HOST:PORT, a port from 0 to 65535, "
					      "not \"%s\"",
					      optarg);
			a->tcp = optarg;
			break;
		case 'f':
			a->options.rfc2217 = true;
			break;
		case 'h':
			return HELP;
		case 'V':
			return VERSION;
		default:
			say("Try 'zeduvar-sim --help'.\n");
			return BAD;
		}
	}
	// argv ends in a null pointer, so its tail is already a vector that execvp can take.
	if (optind < argc)
		a->command = argv + optind;
	// Checked after the loop, so the options' order does not matter.
	if (a->link != nullptr && a->tcp != nullptr)
		return refuse("--link %s and --tcp: a TCP port has no path to link to", a->link);
	if (a->options.rfc2217 && a->tcp == nullptr)
		return refuse("%s needs --tcp: telnet runs on a TCP port", "--rfc2217");
	return RUN;
}
