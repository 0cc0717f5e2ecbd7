// SPDX-License-Identifier: MIT
// The names a device goes by in UUCP lock files. Each program names its
// lock after the path it was given, so one device has as many lock names
// as it has paths: the tool honours and makes every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr size_t LOCK_NAMES_MAX = 16;
inline constexpr size_t LOCK_FILE_SIZE = 256; // NAME_MAX and its NUL

// One file as the lock files' code tells it from any other: its device and
// inode, and when it was written, for a file written again in place and
// for an inode number that the file system has given again to a file made
// since.
struct lock_file_id {
	uint64_t dev, ino;
	int64_t written_ns;
};

// A device's lock file names, "LCK..ttyUSB0" or "LCK.188.000", and which of
// them this process made (lockfile.h): which file each of those is, and the
// PID they were last written with.
struct lock_names {
	char file[LOCK_NAMES_MAX][LOCK_FILE_SIZE];
	size_t count;
	unsigned made[2]; // bit i of made[d]: file[i] in the d-th lock folder
	lock_file_id id[2][LOCK_NAMES_MAX];
	pid_t pid;
};

// Writes the lock name for a port path into name: the path without a
// leading "/dev/", each other "/" as "_" ("/dev/serial/by-id/x" gives
// "serial_by-id_x"), as ser2net and minicom name theirs. Returns 0, or -1
// when it does not fit.
int lock_name(const char *path, char *name, size_t size);

// Fills names for the port opened as fd (O_PATH will do) from path, when it
// is a character device: "LCK.." and the lock_name of the path given and of
// the path fd resolves to; "LCK.MMM.mmm", the SVR4 name from the device's
// major and minor numbers, three digits or more each; then "LCK.." and the
// lock_name of each of its aliases (aliases.h). A pseudo-terminal has no
// aliases, and is spared the look. Each name comes once; aliases past
// LOCK_NAMES_MAX are left out. Anything but a character device has no
// names: count is 0. made is cleared.
void device_lock_names(const char *path, int fd, lock_names *names);
