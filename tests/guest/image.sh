#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the guest's initramfs: busybox, the serial drivers, the programs
# under test with the shared libraries they need, and the init that runs
# the table.
#
#   tests/guest/image.sh OUT KERNEL_DIR INIT PROGRAM...
set -euo pipefail
out=$1 kernel=$2 init=$3
shift 3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,dev,proc,sys,tmp,run/lock,modules}
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$init" "$root/init"
chmod 755 "$root/init"
cp "$kernel"/modules/*.ko "$kernel/modules/order" "$root/modules/"
for program in "$@"; do
	cp "$program" "$root/bin/"
	# A dynamically linked build takes its loader and libraries along.
	libs=$(ldd "$program" 2>/dev/null | grep -o '/[^ ]*' || true)
	for lib in $libs; do
		mkdir -p "$root$(dirname "$lib")"
		cp -L "$lib" "$root$lib"
	done
done
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out"
