#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the guest's initramfs: busybox, the serial drivers, the programs
# under test with the shared libraries they need, and the init that runs
# the table.
#
#   tests/guest/image.sh OUT KERNEL_DIR INIT PROGRAM...
#
# A PROGRAM of a Debian package (ser2net) goes with the plugins that its
# package and the packages it depends on ship under libexec, each with its
# libraries: it loads them at run time, where ldd does not see them.
set -euo pipefail
out=$1 kernel=$2 init=$3
shift 3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,dev,proc,sys,tmp,run/lock,var,modules}
# As on Debian, where programs that lock ports in /var/lock meet the others.
ln -s /run/lock "$root/var/lock"
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$init" "$root/init"
chmod 755 "$root/init"
cp "$kernel"/modules/*.ko "$kernel/modules/order" "$root/modules/"

# Copies the libraries that the executable or shared object $1 needs.
take_libraries() {
	local lib
	for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
		[ -e "$root$lib" ] && continue
		mkdir -p "$root$(dirname "$lib")"
		cp -L "$lib" "$root$lib"
	done
}

# The plugins of the package that installed $1 and of the packages it
# depends on.
plugins() {
	local package
	package=$(dpkg -S "$(readlink -f "$1")" 2>/dev/null | cut -d: -f1) || return 0
	[ -n "$package" ] || return 0
	for p in $package $(dpkg-query -W -f='${Depends}' "$package" |
		sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g'); do
		dpkg -L "$p" 2>/dev/null | grep '/libexec/.*\.so$' || true
	done
}

for program in "$@"; do
	cp "$program" "$root/bin/"
	take_libraries "$program"
	for plugin in $(plugins "$program"); do
		mkdir -p "$root$(dirname "$plugin")"
		cp "$plugin" "$root$plugin"
		take_libraries "$plugin"
	done
done
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out"
