# SPDX-License-Identifier: MIT
# Debian's cross compiler for arm64 (g++-aarch64-linux-gnu), tests under qemu-aarch64:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(ZEDUVAR_TRIPLE aarch64-linux-gnu)
set(ZEDUVAR_PROCESSOR aarch64)
set(ZEDUVAR_DEB_ARCH arm64)
set(ZEDUVAR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
