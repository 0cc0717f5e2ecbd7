#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's init: loads the serial drivers, finds each line by where it
# sits, runs the same table of cases on every one, and powers off. Every
# result is a line "@@ LABEL ..." on the console, checked by the host.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock

say() { echo "@@ $*"; }
# The lock files there are now, as a report.
locks() { say "$1" files=$(ls -A /run/lock | tr '\n' ,); }

# However a case goes, the guest ends and the host gets its reports.
(sleep 420; say timeout; poweroff -f) &

for m in $(cat /modules/order); do
	insmod "/modules/$m" || say "insmod $m failed"
done
# The tty whose device sits at sysfs path $1, the $2-th one there.
tty_at() {
	n=0
	for t in $(ls /sys/class/tty); do
		if [ "$(readlink -f "/sys/class/tty/$t/device")" = "$1" ]; then
			n=$((n + 1))
			[ "$n" = "${2:-1}" ] && echo "/dev/$t" && return
		fi
	done
}
# The UART at I/O port $1.
tty_port() {
	for t in /sys/class/tty/ttyS*; do
		[ "$(cat "$t/port")" = "$1" ] && echo "/dev/${t##*/}" && return
	done
}
# The CDC-ACM line's tty, once cdc_acm has bound to the gadget.
tty_acm() {
	for t in /sys/bus/usb/drivers/cdc_acm/*/tty/ttyACM*; do
		[ -e "$t" ] && echo "/dev/${t##*/}" && return
	done
}
# Sets $line to the tty that "$@" names, once it names one that is there:
# a driver may bind and enumerate after its insmod has returned (the USB
# ones always do), for up to 20 s on a slow machine.
wait_for() {
	i=0
	line=$("$@")
	while [ ! -e "${line:-/nonexistent}" ] && [ $i -lt 400 ]; do
		usleep 50000
		i=$((i + 1))
		line=$("$@")
	done
	[ -e "${line:-/nonexistent}" ] || say missing "$*"
}

pci=/sys/devices/pci0000:00/0000:00:05.0
wait_for echo /dev/ttyGS0
wait_for echo /dev/ttyUSB0
usb=$line
wait_for tty_port 0x2F8
uart=$line
wait_for tty_at $pci 1
relay=$line
wait_for tty_at $pci 2
dcd=$line
wait_for tty_acm
acm=$line
say lines usb=$usb uart=$uart acm=$acm relay=$relay dcd=$dcd

# The gadget end of the CDC-ACM line goes on over a UART to the host.
stty -F /dev/ttyGS0 raw -echo clocal
stty -F "$relay" raw -echo clocal
cat /dev/ttyGS0 >"$relay" &
from_gadget=$!
cat "$relay" >/dev/ttyGS0 &
to_gadget=$!

# Every command under a time limit: nothing here may hang the guest.
probe() { timeout 40 line_probe "$@"; }
run() { label=$1 limit=$2; shift 2; probe "$label" run "$limit" -- "$@"; }

# Runs the probe with arguments "$@" (a hold or an own) in the background
# and goes on once it holds the line; released lets it go, waits for its
# end and passes its reports on.
hold() {
	rm -f /tmp/held /tmp/let-go
	probe "$@" >/tmp/held &
	holder=$!
	i=0
	while [ ! -s /tmp/held ] && [ $i -lt 1000 ]; do
		usleep 10000
		i=$((i + 1))
	done
}
released() {
	touch /tmp/let-go
	wait $holder
	rm /tmp/let-go
	cat /tmp/held
}

table() {
	name=$1 dev=$2
	probe $name.fresh show "$dev"
	run $name.freq 5000 /bin/zeduvar -p "$dev" -r freq 14.2
	if [ "$dev" = /dev/ttyUSB0 ]; then
		run $name.default 5000 /bin/env -u TARV_PORT /bin/zeduvar -r mode lsb
	else
		run $name.default 5000 /bin/env TARV_PORT="$dev" /bin/zeduvar -r mode lsb
	fi
	run $name.silence 5000 /bin/zeduvar -p "$dev" other AL~XYZ
	run $name.who 5000 /bin/zeduvar -p "$dev" -t who x
	probe $name.after show "$dev"

	hold $name.holder hold "$dev" 20000
	run $name.held 8000 /bin/zeduvar -p "$dev" freq 7.1
	released
	hold $name.brief-holder hold "$dev" 800
	run $name.released 8000 /bin/zeduvar -p "$dev" freq 7.1
	released

	run $name.first 8000 /bin/zeduvar -p "$dev" power low &
	first=$!
	run $name.second 8000 /bin/zeduvar -p "$dev" power low &
	wait $first $!

	probe $name.lines watch "$dev" -- /bin/zeduvar -p "$dev" -l -dtr,-rts gain -10
	run $name.keep 5000 /bin/zeduvar -p "$dev" -l -hupcl gain 0
	probe $name.kept show "$dev"
}

table usb $usb
table uart $uart
table acm $acm

# A terminal program holds the UART with both lines down and a lock file:
# a run refused busy leaves the lines as it keeps them.
hold uart.owner own "$uart" 20000 /run/lock/LCK..${uart#/dev/}
run uart.refused 8000 /bin/zeduvar -p "$uart" -l -dtr,-rts freq 14.2
released
# Two runs of a station whose lines stay down, where no lock file can be
# made (a read-only folder): the second opens the port, loses the flock
# to the first, and puts the lines back as the station asks them. The
# watch opens first, so that its own open raises them before the first run;
# the first is stopped once the second has ended.
printf 'freq 14.2\nwait 30\n' >/tmp/hold.seq
mount -t tmpfs -o ro tmpfs /run/lock
probe uart.two watch "$uart" -- /bin/env TARV_LINES=-dtr,-rts,-hupcl /bin/sh -c "
	line_probe uart.holding run 30000 -- /bin/zeduvar -p $uart -f /tmp/hold.seq >/tmp/holding &
	while ! grep -q FLOCK /proc/locks; do usleep 10000; done
	echo @@ uart.holding pid=\$(pidof zeduvar) >/tmp/first
	line_probe uart.lost run 8000 -- /bin/zeduvar -p $uart freq 14.2 >/tmp/lost
	kill -TERM \$(pidof zeduvar)
	wait"
umount /run/lock
cat /tmp/holding /tmp/first /tmp/lost

# The far end stops reading: the relay lets go of the gadget's end, and
# the line is filled until it takes nothing more. A run then writes what
# the driver keeps, and its close must not wait for it.
kill $from_gadget $to_gadget
wait $from_gadget $to_gadget
probe acm.stall stall "$acm"
run acm.stalled 40000 /bin/zeduvar -p "$acm" freq 14.2

# How long DTR and RTS stand raised between a run's open and its
# "-l -dtr,-rts", as each driver is told: kprobes on the functions that
# set its lines, over 50 runs (an unknown command word, so that nothing
# waits on the wire), in the emulated machine's time.
tracing=/sys/kernel/tracing
mount -t tracefs tracefs $tracing
for event in 'lines/uart serial8250_set_mctrl mctrl=%si:x32' \
	'lines/usb ftdi_sio:update_mctrl set=%si:x32 clear=%dx:x32' \
	'lines/acm_up cdc_acm:acm_port_dtr_rts raise=%si:u8' \
	'lines/acm cdc_acm:acm_tty_tiocmset set=%si:x32 clear=%dx:x32'; do
	name=${event%% *} function=${event#* }
	echo "p:$event" >>$tracing/kprobe_events
	echo "r:${name}_done ${function%% *}" >>$tracing/kprobe_events
done
raised() {
	label=$1 dev=$2
	echo >$tracing/trace
	echo 1 >$tracing/events/lines/enable
	i=0
	while [ $i -lt 50 ]; do
		/bin/zeduvar -p "$dev" -l -dtr,-rts nosuch x 2>/dev/null
		i=$((i + 1))
	done
	echo 0 >$tracing/events/lines/enable
	probe $label raised $tracing/trace
}
raised usb.raised $usb
raised uart.raised "$uart"
raised acm.raised "$acm"

# The port list while a terminal program holds the UART with both lines
# down and a lock file, and a rule's link names the adapter: every line
# with its driver, the UART with its holder. Nothing is opened for it: a
# kprobe on tty_open sees no open by the tool (and sees the probe's own
# after it), the line setters none, and the holder's lines stay down.
echo 'p:ports/open tty_open' >>$tracing/kprobe_events
ln -s ${usb#/dev/} /dev/rig
hold uart.ports-owner own "$uart" 20000 /run/lock/LCK..${uart#/dev/}
echo >$tracing/trace
echo 1 >$tracing/events/ports/enable
echo 1 >$tracing/events/lines/enable
run ports.list 5000 /bin/zeduvar --ports
probe ports.control show "$acm" >/dev/null
echo 0 >$tracing/events/lines/enable
echo 0 >$tracing/events/ports/enable
say ports.traced tool=$(grep -c '^ *zeduvar-[0-9]' $tracing/trace) \
	probe=$(grep -c '^ *line_probe-[0-9].* open:' $tracing/trace)
released
rm /dev/rig

# zeduvar-share holds the adapter with both lines down and serves two
# ptys. The logger opens its own as a program that raises DTR and RTS and
# sets 4800 baud, asks who is there, and keeps it open while a run goes
# through each pty; then zeduvar-share is stopped. The watch, open from
# before, reads the adapter's lines and speed at the end, and a kprobe on
# usb_control_msg sees every request its driver sends the chip in between.
echo 'p:share/usb usb_control_msg request=%dx:u8 type=%cx:u8 value=%r8:x16' >>$tracing/kprobe_events
echo >$tracing/trace
mkdir -p /run/zeduvar
rm -f /tmp/let-go
probe usb.share watch $usb -- /bin/sh -c "
	echo 1 >$tracing/events/share/enable
	line_probe usb.shared run 30000 -- /bin/zeduvar-share -p $usb -l -dtr,-rts \
		--pty /run/zeduvar/logger --pty /run/zeduvar/scripts >/tmp/shared &
	i=0
	while [ ! -e /run/zeduvar/scripts ] && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	line_probe usb.logger raise /run/zeduvar/logger 20000 AL~WHO >/tmp/logger &
	logger=\$!
	i=0
	while [ ! -s /tmp/logger ] && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	for pty in scripts logger; do
		line_probe usb.via-\$pty run 8000 -- /bin/env TARV_PORT=/run/zeduvar/\$pty \
			/bin/zeduvar -t who x >>/tmp/via
	done
	touch /tmp/let-go
	wait \$logger
	kill -TERM \$(pidof zeduvar-share)
	wait
	echo 0 >$tracing/events/share/enable
	echo @@ usb.share-after links=\$(ls -A /run/zeduvar | tr '\n' ,) \
		files=\$(ls -A /run/lock | tr '\n' ,) >>/tmp/shared"
rm /tmp/let-go
cat /tmp/shared /tmp/logger /tmp/via
probe usb.told requests $tracing/trace

[ -x /bin/ser2net ] && . /bin/ser2net.sh
if [ -e /dev/cuse ]; then
	. /bin/cuse.sh
else
	say missing /dev/cuse
fi

# A line whose CLOCAL is clear while carrier is down: a plain open waits
# for carrier that never comes, the tool's must not.
stty -F "$dcd" -clocal
probe dcd.fresh show "$dcd"
run dcd.plain 2000 /bin/sh -c "exec 3<>$dcd"
run dcd.freq 5000 /bin/zeduvar -p "$dcd" -r freq 14.2

# Last, so that the emulated chips' final modem control state in QEMU's
# trace is what these runs left: high, and kept over the close.
run usb.last 5000 /bin/zeduvar -p $usb -l dtr,rts,-hupcl freq 14.2
run uart.last 5000 /bin/zeduvar -p "$uart" -l dtr,rts,-hupcl freq 14.2
locks end
say done
poweroff -f
