#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts a Debian kernel and the serial drivers the guest test loads into DIR,
# taken from the package as files: installing it would build an initramfs
# nobody needs and pull in unrelated upgrades.
#
#   tests/guest/fetch_kernel.sh DIR
set -euo pipefail
dir=${1:?usage: fetch_kernel.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# A kernel fetched before the CUSE cases lacks their modules.
test -s "$dir/vmlinux" && test -s "$dir/modules/fuse.ko" && test -s "$dir/modules/cuse.ko" && exit 0

package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
test -n "$package"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 1777 "$scratch"
(cd "$scratch" && apt-get download "$package" >/dev/null)
mkdir "$scratch/tree"
dpkg-deb --fsys-tarfile "$scratch"/*.deb | tar -x -C "$scratch/tree" --wildcards \
	'./boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/fs/configfs/*' \
	'./lib/modules/*/kernel/fs/fuse/*'

# In the order the guest loads them, each after what it needs.
kernel=$(echo "$scratch"/tree/lib/modules/*/kernel)
mkdir -p "$dir/modules"
: >"$dir/modules/order"
for m in fs/configfs/configfs fs/fuse/fuse fs/fuse/cuse drivers/usb/common/usb-common drivers/usb/core/usbcore \
	drivers/usb/host/xhci-hcd drivers/usb/host/xhci-pci drivers/usb/serial/usbserial \
	drivers/usb/serial/ftdi_sio drivers/usb/class/cdc-acm drivers/usb/gadget/udc/udc-core \
	drivers/usb/gadget/udc/dummy_hcd drivers/usb/gadget/libcomposite \
	drivers/usb/gadget/function/u_serial drivers/usb/gadget/function/usb_f_acm \
	drivers/usb/gadget/legacy/g_serial; do
	cp "$kernel/$m.ko" "$dir/modules/"
	basename "$m.ko" >>"$dir/modules/order"
done

# QEMU boots the uncompressed ELF image directly (its PVH entry), which
# saves the guest some seconds of decompression on every run.
image=$(echo "$scratch"/tree/boot/vmlinuz-*)
offset=$(LC_ALL=C grep -a -b -o -m 1 $'\xfd7zXZ\x00' "$image" | head -1 | cut -d: -f1)
tail -c +"$((offset + 1))" "$image" | xz -dc >"$dir/vmlinux.part" 2>/dev/null || true
test -s "$dir/vmlinux.part"
mv "$dir/vmlinux.part" "$dir/vmlinux"
basename "$image" | sed 's/^vmlinuz-//' >"$dir/release"
