# SPDX-License-Identifier: MIT
# What Debian's cross toolchains have in common. A toolchain file sets
# ZEDUVAR_TRIPLE (the GNU triple), ZEDUVAR_PROCESSOR, ZEDUVAR_DEB_ARCH and
# ZEDUVAR_QEMU (the qemu-user program), then includes this. Tests run under
# qemu-user, with the cross C library as its root for the loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZEDUVAR_PROCESSOR})
set(CMAKE_C_COMPILER ${ZEDUVAR_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEDUVAR_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEDUVAR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEDUVAR_QEMU} -L /usr/${ZEDUVAR_TRIPLE})
# Libraries found by pkg-config are the target's (Debian's multiarch
# folders), never this machine's: without libfuse3-dev for the target,
# zeduvar-share is built without CUSE.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEDUVAR_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
