// SPDX-License-Identifier: MIT
// System calls that a run makes once or twice, through syscall(2). In a
// dynamically linked run the first call of each C library function costs
// about 650 instructions for its binding, more than the work itself;
// syscall(2) is bound once for all of them. Each returns what the C
// library's function of the same name returns, and sets errno alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// statx(2), which has one layout on every architecture; name "" with
// AT_EMPTY_PATH in flags for the file open as dir itself.
inline int sys_statx(int dir, const char *name, int flags, unsigned mask, struct statx *st)
{
	return static_cast<int>(syscall(SYS_statx, dir, name, flags, mask, st));
}

// The kernel's signal sets are 64 bits, a bit for each signal from 1.
using kernel_sigset = uint64_t;

inline kernel_sigset signal_bit(int sig)
{
	return kernel_sigset{1} << (sig - 1);
}

// Whether sig's disposition is SIG_IGN. The kernel's record of it begins
// with the handler on every architecture.
inline bool sys_signal_ignored(int sig)
{
	void *record[8] = {};
	return syscall(SYS_rt_sigaction, sig, nullptr, record, sizeof(kernel_sigset)) == 0 &&
	       record[0] == reinterpret_cast<void *>(1); // SIG_IGN
}

// how is SIG_BLOCK or SIG_SETMASK.
inline int sys_sigprocmask(int how, const kernel_sigset *set, kernel_sigset *old)
{
	return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, sizeof(kernel_sigset)));
}

inline int sys_signalfd(const kernel_sigset *set, int flags)
{
	return static_cast<int>(syscall(SYS_signalfd4, -1, set, sizeof(kernel_sigset), flags));
}

// The guardian's calls, and the lock files' replacement: made by few runs,
// but each C library function a program imports costs every run some
// work at its start, keying or not.
inline int sys_renameat2(int dir, const char *from, const char *to, unsigned flags)
{
	return static_cast<int>(syscall(SYS_renameat2, dir, from, dir, to, flags));
}

inline int sys_dup3(int fd, int to)
{
	return static_cast<int>(syscall(SYS_dup3, fd, to, 0));
}

inline int sys_socketpair(int domain, int type, int protocol, int ends[2])
{
	return static_cast<int>(syscall(SYS_socketpair, domain, type, protocol, ends));
}

inline int sys_setsid()
{
	return static_cast<int>(syscall(SYS_setsid));
}

inline int sys_setpgid(pid_t pid, pid_t group)
{
	return static_cast<int>(syscall(SYS_setpgid, pid, group));
}

inline pid_t sys_waitpid(pid_t pid)
{
	return static_cast<pid_t>(syscall(SYS_wait4, pid, nullptr, 0, nullptr));
}

// The socket calls of a port on the network, which a run on a device
// never makes: through syscall(2), a run that makes none of them pays for
// no binding of theirs at its start.
inline int sys_socket(int domain, int type, int protocol)
{
	return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

inline int sys_connect(int fd, const struct sockaddr *address, socklen_t len)
{
	return static_cast<int>(syscall(SYS_connect, fd, address, len));
}

inline int sys_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
	return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, len));
}

inline int sys_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
	return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, len));
}

inline ssize_t sys_send(int fd, const void *bytes, size_t n, int flags)
{
	return syscall(SYS_sendto, fd, bytes, n, flags, nullptr, 0);
}

inline ssize_t sys_recv(int fd, void *bytes, size_t n, int flags)
{
	return syscall(SYS_recvfrom, fd, bytes, n, flags, nullptr, nullptr);
}
