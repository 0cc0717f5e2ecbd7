# SPDX-License-Identifier: MIT
# Sourced by the guest's init when the image holds Debian's ser2net: it
# serves the FTDI adapter while the tool runs on it directly, under the
# kernel's name and under the name udev gives it, and serves it to the tool
# over TCP and RFC 2217. Every lock file the two make is looked at after
# each case; none may be left.

ip link set lo up
# gensio looks its address up with AI_ADDRCONFIG, which finds none while
# 127.0.0.1 is the only IPv4 address there is.
ip addr add 127.0.0.2/8 dev lo

# The adapter's name under /dev/serial/by-id as udev makes it: the USB
# device's vendor, model and serial, blanks and odd characters as "_", its
# interface and port numbers.
port_dev=$(readlink -f /sys/class/tty/${usb#/dev/}/device)
usb_if=${port_dev%/*}
usb_dev=${usb_if%/*}
id=$(cat $usb_dev/manufacturer)_$(cat $usb_dev/product)_$(cat $usb_dev/serial)
id=$(echo "$id" | tr -c 'A-Za-z0-9#+.:=@_\n-' _)
byid=/dev/serial/by-id/usb-$id-if$(cat $usb_if/bInterfaceNumber)-port$(cat $port_dev/port_number)
mkdir -p /dev/serial/by-id
ln -s ../../${usb#/dev/} "$byid"
say s2n.names usb=$usb byid=$byid numbers=$(stat -L -c %t,%T $usb)

# One connection under each name.
ser2net -n -d -Y 'connection: &plain' -Y '  accepter: tcp,127.0.0.1,3001' \
	-Y "  connector: serialdev,$usb,9600n81,local" -Y 'connection: &byid' \
	-Y '  accepter: tcp,127.0.0.1,3002' -Y "  connector: serialdev,$byid,9600n81,local" \
	-Y 'connection: &rfc2217' -Y '  accepter: telnet(rfc2217),tcp,127.0.0.1,3003' \
	-Y "  connector: serialdev,$usb,4800e71,local" -Y 'connection: &raw' \
	-Y '  accepter: tcp,127.0.0.1,3004' -Y "  connector: serialdev,$usb,4800e71,local" \
	>/tmp/ser2net.log 2>&1 &
server=$!
say s2n.server pid=$server
# Until all four listen.
i=0
while [ "$(grep -c ':0BB[9ABC] 00000000:0000 0A' /proc/net/tcp)" != 4 ] && [ $i -lt 250 ]; do
	usleep 20000
	i=$((i + 1))
done

# The lock file ser2net makes for a device path: "/dev/" dropped, each
# further "/" as "_".
lock_of() { echo "/run/lock/LCK..$(echo "${1#/dev/}" | tr / _)"; }
appears() {
	i=0
	while [ ! -e "$1" ] && [ $i -lt 250 ]; do
		usleep 20000
		i=$((i + 1))
	done
}
gone() {
	i=0
	while [ -e "$1" ] && [ $i -lt 250 ]; do
		usleep 20000
		i=$((i + 1))
	done
}

printf 'freq 3.6\nwait 30\n' >/tmp/wait.seq
printf 'wait 30\nfreq 3.9\n' >/tmp/idle.seq

# ser2net serves TCP port $2 under the name $3; the tool is given $4.
round() {
	name=$1 port=$2 served=$3 given=$4
	lock=$(lock_of "$served")
	# A client connected: a direct run keeps off the line, the client's
	# exchange goes through.
	rm -f /tmp/let-go
	probe $name.client client $port 1000 AL~RW_PWR02 20000 >/tmp/client &
	client=$!
	appears "$lock"
	run $name.direct 8000 /bin/zeduvar -p "$given" freq 3.5
	touch /tmp/let-go
	wait $client
	rm /tmp/let-go
	cat /tmp/client
	gone "$lock"
	locks $name.after-client
	# A sequence in its wait: ser2net refuses a client, and takes the next
	# one after the sequence, which SIGTERM ends.
	run $name.sequence 30000 /bin/zeduvar -p "$given" -f /tmp/wait.seq >/tmp/sequence &
	sequence=$!
	appears "$lock"
	say $name.lock pid=$(tr -d ' ' <"$lock")
	probe $name.refused client $port 300 AL~RW_PWR00 0
	locks $name.during
	kill -TERM $(pidof zeduvar)
	wait $sequence
	cat /tmp/sequence
	probe $name.next client $port 300 AL~RW_PWR01 0
	gone "$lock"
	locks $name.after-sequence
}
round s2n 3001 $usb $usb
round byid 3002 "$byid" $usb
round plain 3001 $usb "$byid"

# A run killed outright leaves its locks with its dead PID: ser2net goes
# ahead, and so does the next run, which leaves none.
# Its locks made: the lock folder has none of its own files left.
made() {
	appears "$(lock_of $usb)"
	gone /run/lock/LTMP.$1
}
killed() {
	/bin/zeduvar -p $usb -f /tmp/idle.seq 2>/dev/null &
	victim=$!
	made $victim
	kill -KILL $victim
	wait $victim
	say $1 pid=$victim left=$(tr -d ' ' <"$(lock_of $usb)")
}
killed stale.killed
probe stale.client client 3001 300 AL~RW_PWR02 0
gone "$(lock_of $usb)"
killed stale.killed-again
run stale.run 5000 /bin/zeduvar -p $usb -r freq 3.8
locks stale.after

# A sequence stopped by SIGTERM takes its locks away.
/bin/zeduvar -p $usb -f /tmp/idle.seq 2>/dev/null &
stopped=$!
made $stopped
kill -TERM $stopped
wait $stopped
say term status=$?
locks term.after

# The tool as ser2net's network client, on the guest's loopback: the hop
# there proves nothing, but what crosses it does, RFC 2217 into ser2net and
# from there into the real driver. ser2net opens the adapter at a speed and
# framing wrong for the radio, 4800 7E1 (the emulated adapter passes bytes
# whatever its framing, so a raw run still goes through).
net_start=$(cut -d' ' -f1 /proc/uptime)
run raw.run 5000 /bin/zeduvar -p tcp:127.0.0.1:3004 -r freq 7.1
# "-l -dtr,-rts" over RFC 2217, read while the tool is connected (its log,
# which it keeps until it lets go, shows it in its wait then) and ser2net holds the adapter (its close puts the settings
# back): TIOCMGET and tcgetattr on the watch's own open from before, which
# nothing since could raise, once ser2net has told the driver to drop both
# lines and to frame 8N1 (the FTDI data request); and every request the
# driver sent the chip from before ser2net's open.
printf 'freq 14.2\nwait 30\n' >/tmp/rfc2217.seq
# The run's status is put in place whole: seen as soon as it is made, an
# empty file would read as no status at all.
rm -f /tmp/rfc2217.status
echo >$tracing/trace
echo 1 >$tracing/events/lines/usb/enable
echo 1 >$tracing/events/share/enable
probe rfc2217.held watch $usb -- /bin/sh -c "
	(/bin/zeduvar -p rfc2217:127.0.0.1:3003 -l -dtr,-rts -d -f /tmp/rfc2217.seq \
		>/tmp/rfc2217.out 2>/tmp/rfc2217.err
	echo \$? >/tmp/rfc2217.status.new
	mv /tmp/rfc2217.status.new /tmp/rfc2217.status) </dev/null >/dev/null 2>&1 &
	i=0
	until grep -q 'ser2net.* clear=0x[0-9a-f]*[2367abef]\$' $tracing/trace &&
		grep -q 'ser2net.* clear=0x[0-9a-f]*[4567cdef]\$' $tracing/trace &&
		grep -q 'ser2net.* request=4 type=64 value=0x8\$' $tracing/trace ||
		[ \$i -ge 500 ]; do
		usleep 20000
		i=\$((i + 1))
	done"
echo 0 >$tracing/events/share/enable
echo 0 >$tracing/events/lines/usb/enable
probe rfc2217.told requests $tracing/trace
kill -TERM $(pidof zeduvar)
gone /run/lock/LCK..${usb#/dev/}
appears /tmp/rfc2217.status
say rfc2217.sequence status=$(cat /tmp/rfc2217.status)
run rfc2217.run 5000 /bin/cat /tmp/rfc2217.out /tmp/rfc2217.err
locks rfc2217.after
say net.took s=$(awk "BEGIN { print $(cut -d' ' -f1 /proc/uptime) - $net_start }")

kill $server
wait $server
locks s2n.end
sed 's/^/## ser2net: /' /tmp/ser2net.log
