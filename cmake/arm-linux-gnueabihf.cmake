# SPDX-License-Identifier: MIT
# Debian's cross compiler for armhf (g++-arm-linux-gnueabihf), tests under qemu-arm:
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(ZEDUVAR_TRIPLE arm-linux-gnueabihf)
set(ZEDUVAR_PROCESSOR arm)
set(ZEDUVAR_DEB_ARCH armhf)
set(ZEDUVAR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
