// SPDX-License-Identifier: MIT
// The machine's serial ports, for a user who looks for the radio's: each
// by its names, its driver and who holds it now. Everything is read from
// /sys, /dev, /proc and the lock folders; no port is opened, so no modem
// line moves (a tty's open raises DTR and RTS, which may key a transmitter).
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr size_t PORT_TEXT_SIZE = 64;
inline constexpr size_t PORT_PATH_SIZE = 256;
inline constexpr size_t PORT_LINKS_SIZE = 4096;

// How a holder holds a port.
enum port_hold {
	HELD_NOT,       // nobody, as far as lock files and flocks tell
	HELD_LOCK_FILE, // a UUCP lock file naming a live process (lockfile.h)
	HELD_FLOCK,     // an exclusive flock on the device (/proc/locks)
};

// One port. Lists of paths are packed: each path ended by its NUL.
struct serial_port {
	char name[PORT_TEXT_SIZE];   // the kernel's, "ttyUSB0"
	char device[PORT_PATH_SIZE]; // its node, "/dev/ttyUSB0"
	char driver[PORT_TEXT_SIZE]; // "ftdi_sio", or "" where none is bound
	// Its aliases (aliases.h): by-id, by-path, then /dev, as far as they fit.
	char aliases[PORT_LINKS_SIZE];
	size_t alias_count;
	port_hold held;
	pid_t holder;                 // when held: its PID, or UNNAMED_HOLDER
	char program[PORT_TEXT_SIZE]; // the holder's name, escaped (holder.h), or ""
	// For a zeduvar-share holder, the links to the ptys it serves (served.h).
	char clients[PORT_LINKS_SIZE];
	size_t client_count;
};

using port_visit = void (*)(const serial_port &port, void *context);

// Calls visit for each serial port, in the order of the kernel's names
// (ttyS2 before ttyS10), among the first 1024 ttys with a device behind
// them. A serial port is a tty with a device behind it; the ttyS ports
// that the 8250 driver keeps ready where no UART answered (type 0,
// "unknown") are left out, as are ptys, consoles and the virtual
// terminals. Its driver is the one bound to that device, or to the device
// above it where the serial core's own "port" and "ctrl" stand between.
// Returns how many ports it found, or -1 with errno set when the kernel's
// list of ttys cannot be read.
int list_serial_ports(port_visit visit, void *context);

// For tests: the kernel's list of ttys and the folder of their devices, in
// place of /sys/class/tty and /dev.
void set_port_dirs(const char *tty_class, const char *dev);
