// SPDX-License-Identifier: MIT
// The system calls that only the lock file work makes, through syscall(2).
// In a dynamically linked run the first call of each C library function
// costs about 650 instructions for its binding, more than the lock work
// itself; syscall(2) is bound once for all four. Each returns what the C
// library's function of the same name returns, and sets errno alike.
#pragma once

#include <cstddef>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

inline pid_t sys_getpid()
{
	return static_cast<pid_t>(syscall(SYS_getpid));
}

inline ssize_t sys_getdents64(int fd, void *records, size_t size)
{
	return syscall(SYS_getdents64, fd, records, size);
}

// Links from to to, both in the folder open as dir.
inline int sys_linkat(int dir, const char *from, const char *to)
{
	return static_cast<int>(syscall(SYS_linkat, dir, from, dir, to, 0));
}

inline int sys_unlinkat(int dir, const char *name)
{
	return static_cast<int>(syscall(SYS_unlinkat, dir, name, 0));
}
