// SPDX-License-Identifier: MIT
// A device's aliases: the symlinks that udev (and the administrator) make
// for it in /dev/serial/by-id, /dev/serial/by-path and /dev itself. Each
// is as good a name of the port as the kernel's, and a steadier one.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Called with each alias's path; a value other than 0 ends the search.
using alias_found = int (*)(const char *path, void *context);

// Calls found(path, context) for each symlink in the three folders, in
// that order, that leads to the character device numbered device. Only
// symlinks are looked at, each reached with O_PATH, so no device is
// opened and nothing of it changes (a tty's open raises DTR and RTS);
// one that leads through /proc (/dev/stdin and its kind, whatever this
// process has open) is passed over. Returns what the call that ended the
// search returned, else 0.
int find_aliases(dev_t device, alias_found found, void *context);

// For tests: the folders searched, in place of the three above.
void set_alias_dirs(const char *by_id, const char *by_path, const char *dev);
