// SPDX-License-Identifier: MIT
// The machine's serial ports. Only a listing asks, so the C library's
// string functions are used here freely.
#include "serial/ports.h"

#include "common/firstline.h"
#include "serial/aliases.h"
#include "serial/folder.h"
#include "serial/holder.h"
#include "serial/lockfile.h"
#include "serial/served.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char *tty_class = "/sys/class/tty";
const char *dev_dir = "/dev";

// The names of the ttys with a device behind them, gathered first to be
// listed in order. Only those count against the room: the virtual
// terminals and the old BSD ptys, hundreds of them on some machines, must
// not crowd a port out.
constexpr size_t TTYS_MAX = 1024;
char tty_names[TTYS_MAX][PORT_TEXT_SIZE];
size_t tty_count;

int gather_tty(const char *name, unsigned char, void *)
{
	char device[PATH_MAX];
	struct stat st;
	if (name[0] != '.' && strlen(name) < PORT_TEXT_SIZE && tty_count < TTYS_MAX &&
	    snprintf(device, sizeof device, "%s/%s/device", tty_class, name) <
		    static_cast<int>(sizeof device) &&
	    stat(device, &st) == 0)
		snprintf(tty_names[tty_count++], PORT_TEXT_SIZE, "%s", name);
	return 0;
}

int by_version(const void *a, const void *b)
{
	return strverscmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The last name of the path a symlink leads to, into name; "" for none,
// and for one too long for name, which a cut would misname.
void link_name(const char *link, char *name, size_t size)
{
	char target[PATH_MAX];
	ssize_t n = readlink(link, target, sizeof target - 1);
	target[n > 0 ? n : 0] = '\0';
	const char *slash = strrchr(target, '/');
	if (snprintf(name, size, "%s", slash != nullptr ? slash + 1 : target) >=
	    static_cast<int>(size))
		name[0] = '\0';
}

// The driver bound to the tty's device. Since Linux 6.5 the serial core
// puts a "port" and its "ctrl" of its own bus, serial-base, between a UART
// and its tty: the driver that matters is the one above them.
void find_driver(const char *tty, char *driver, size_t size)
{
	char device[PATH_MAX], bus[PORT_TEXT_SIZE], path[PATH_MAX + 16];
	driver[0] = '\0';
	if (snprintf(device, sizeof device, "%s/device", tty) >= static_cast<int>(sizeof device))
		return;
	size_t len = strlen(device);
	for (int up = 0; up < 3 && len + sizeof "/.." <= sizeof device; up++) {
		if (snprintf(path, sizeof path, "%s/subsystem", device) >=
		    static_cast<int>(sizeof path))
			return;
		link_name(path, bus, sizeof bus);
		if (strcmp(bus, "serial-base") != 0)
			break;
		memcpy(device + len, "/..", sizeof "/..");
		len += sizeof "/.." - 1;
	}
	if (snprintf(path, sizeof path, "%s/driver", device) < static_cast<int>(sizeof path))
		link_name(path, driver, size);
}

// What find_aliases adds to, and the port's own node, which is no alias.
struct alias_list {
	serial_port *port;
	const char *node;
};

int add_alias(const char *path, void *context)
{
	auto *list = static_cast<alias_list *>(context);
	serial_port *port = list->port;
	if (strcmp(path, list->node) == 0)
		return 0;
	size_t used = 0;
	for (size_t i = 0; i < port->alias_count; i++)
		used += strlen(port->aliases + used) + 1;
	size_t len = strlen(path) + 1;
	if (used + len > sizeof port->aliases)
		return 0;
	memcpy(port->aliases + used, path, len);
	port->alias_count++;
	return 0;
}

// Who holds the device at path now, by the lock files under each of its
// names, else by a flock; reached with O_PATH alone.
void find_holder(const char *path, serial_port *port)
{
	port->held = HELD_NOT;
	port->holder = 0;
	int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return;
	static lock_names names;
	device_lock_names(path, fd, &names);
	close(fd);
	pid_t pid = lock_holder(names);
	if (pid != 0) {
		port->held = HELD_LOCK_FILE;
	} else if ((pid = flock_holder(path)) != 0) {
		port->held = HELD_FLOCK;
	}
	port->holder = pid;
}

// Fills port for the tty name; false when it is no serial port.
bool read_port(const char *name, serial_port *port)
{
	char tty[PATH_MAX], path[PATH_MAX + 16], text[PORT_TEXT_SIZE];
	snprintf(tty, sizeof tty, "%s/%s", tty_class, name);
	// The serial core has the type of every UART it drives: 0 where
	// none answered at the address.
	snprintf(path, sizeof path, "%s/type", tty);
	if (read_first_line(path, text, sizeof text) && strcmp(text, "0") == 0)
		return false;
	snprintf(port->name, sizeof port->name, "%s", name);
	find_driver(tty, port->driver, sizeof port->driver);

	port->alias_count = 0;
	port->client_count = 0;
	port->program[0] = '\0';
	char *node = port->device;
	snprintf(node, sizeof port->device, "%s/%s", dev_dir, name);
	unsigned dev_major, dev_minor;
	snprintf(path, sizeof path, "%s/dev", tty);
	alias_list list = {port, node};
	// The kernel writes these numbers; a misread one matches no alias.
	if (read_first_line(path, text, sizeof text) &&
	    sscanf(text, "%u:%u", &dev_major, &dev_minor) == 2) // NOLINT(cert-err34-c)
		find_aliases(makedev(dev_major, dev_minor), add_alias, &list);

	find_holder(node, port);
	if (port->holder > 0 && port->holder != UNNAMED_HOLDER &&
	    program_of(port->holder, port->program, sizeof port->program) == 0 &&
	    strcmp(port->program, "zeduvar-share") == 0)
		port->client_count =
			served_links(port->holder, port->clients, sizeof port->clients);
	return true;
}

} // namespace

int list_serial_ports(port_visit visit, void *context)
{
	tty_count = 0;
	if (visit_folder(tty_class, DT_LNK, gather_tty, nullptr) < 0)
		return -1;
	qsort(tty_names, tty_count, sizeof tty_names[0], by_version);
	static serial_port port;
	int count = 0;
	for (size_t i = 0; i < tty_count; i++) {
		if (!read_port(tty_names[i], &port))
			continue;
		visit(port, context);
		count++;
	}
	return count;
}

void set_port_dirs(const char *tty_class_dir, const char *dev)
{
	tty_class = tty_class_dir;
	dev_dir = dev;
}
