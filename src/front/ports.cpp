// SPDX-License-Identifier: MIT
// zeduvar --ports.
#include "front/ports.h"

#include "common/out.h"
#include "common/wirelog.h"
#include "front/run.h"
#include "serial/lockfile.h"
#include "serial/ports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Kept on purpose: the fields and their order, which scripts cut.
const char header[] = "PORT\tDEVICE\tDRIVER\tHELD BY\tOTHER NAMES\n";

// Writes a name that anyone who can make a link may have chosen, escaped
// as the wire log escapes bytes, a blank too: a tab, a newline or a blank
// in it would split the fields or the list it stands in.
void put_name(const char *name)
{
	char out[8];
	for (const char *c = name; *c != '\0'; c++) {
		if (*c == ' ') {
			fputs("\\x20", stdout);
			continue;
		}
		escape_bytes(c, 1, out, sizeof out);
		fputs(out, stdout);
	}
}

// Writes the count names packed in list (each ended by its NUL), from the
// first'th on, blank between them; "-" for none.
void put_names(const char *list, size_t count, size_t first)
{
	if (first >= count) {
		fputs("-", stdout);
		return;
	}
	const char *name = list;
	for (size_t i = 0; i < count; i++, name += strlen(name) + 1) {
		if (i < first)
			continue;
		if (i > first)
			fputs(" ", stdout);
		put_name(name);
	}
}

void put_holder(const serial_port &p)
{
	if (p.held == HELD_NOT) {
		fputs("-", stdout);
		return;
	}
	if (p.holder == UNNAMED_HOLDER) {
		fputs("a lock file being made", stdout);
		return;
	}
	const char *how = p.held == HELD_FLOCK ? "flock" : "lock file";
	if (p.program[0] != '\0')
		printf("%s (pid %d, %s)", p.program, static_cast<int>(p.holder), how);
	else
		printf("pid %d (%s)", static_cast<int>(p.holder), how);
	if (p.client_count > 0) {
		fputs(" for ", stdout);
		put_names(p.clients, p.client_count, 0);
	}
}

void put_port(const serial_port &p, void *)
{
	// The steadiest name first, the one to give -p: by-id, by-path, a link
	// in /dev, else the kernel's own.
	put_name(p.alias_count > 0 ? p.aliases : p.device);
	fputs("\t", stdout);
	put_name(p.device);
	printf("\t%s\t", p.driver[0] != '\0' ? p.driver : "-");
	put_holder(p);
	fputs("\t", stdout);
	put_names(p.aliases, p.alias_count, 1);
	fputs("\n", stdout);
}

} // namespace

int print_ports()
{
	fputs(header, stdout);
	int count = list_serial_ports(put_port, nullptr);
	int err = errno;
	// A list cut short by a full disk or a reader gone must not pass for
	// the whole list.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		say("Can't write the list of serial ports - %s\n", strerror(errno));
		return STATUS_FAILED;
	}
	if (count < 0) {
		say("Can't list the serial ports - %s\n", strerror(err));
		return STATUS_FAILED;
	}
	if (count == 0)
		say("No serial port found\n");
	return STATUS_OK;
}
