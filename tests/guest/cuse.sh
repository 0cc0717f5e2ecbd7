# SPDX-License-Identifier: MIT
# Sourced by the guest's init once cuse.ko is loaded: zeduvar-share holds
# the adapter with both lines down and gives two programs CUSE serial
# ports whose RTS is PTT, beside a pty. One opens its port as serial
# programs do and asks who is there while a run goes through the pty; one
# keys by RTS while the other's raise keys nothing, and lowers it; then
# one is killed keyed, and one reads non-blocking while a thread of its
# own waits in TIOCMIWAIT. The watch, open from before, reads the adapter's
# lines at the end, and the kprobe on usb_control_msg sees every request
# its driver sends the chip in between: the clients' own lines never
# reach it.
cuse_start=$(cut -d' ' -f1 /proc/uptime)
# The port's rights are the devices' too.
chgrp 20 $usb
chmod 660 $usb
rm -f /tmp/tty-* /tmp/let-go-*
echo >$tracing/trace
probe tty.share watch $usb -- /bin/sh -c "
	echo 1 >$tracing/events/share/enable
	# A quiet open longer than the default: under emulation on a loaded
	# machine, the two ioctls of a serial program's open can come more
	# than 100 ms apart. The keyers raise after it.
	line_probe tty.shared run 30000 -- /bin/zeduvar-share -p $usb -l -dtr,-rts \
		--quiet-open 600 --tty rig0,ptt=rts --tty rig1,ptt=rts --pty /run/zeduvar/scripts \
		>/tmp/tty-shared &
	i=0
	while [ ! -e /dev/rig1 ] && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	echo @@ tty.node rig0=\$(stat -c %g,%a /dev/rig0) port=\$(stat -c %g,%a $usb) >/tmp/tty-node
	line_probe tty.ports run 5000 -- /bin/zeduvar --ports >>/tmp/tty-node
	line_probe tty.serial serial /dev/rig0 AL~WHO >/tmp/tty-serial &
	serial=\$!
	line_probe tty.via-pty run 8000 -- /bin/env TARV_PORT=/run/zeduvar/scripts \
		/bin/zeduvar -t who x >/tmp/tty-via
	wait \$serial
	line_probe tty.keyer ptt /dev/rig0 20000 /tmp/let-go-keyer 700 >/tmp/tty-keyer &
	keyer=\$!
	i=0
	while ! grep -q raised /tmp/tty-keyer && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	line_probe tty.second ptt /dev/rig1 20000 /tmp/let-go-second 700 >/tmp/tty-second &
	second=\$!
	i=0
	while ! grep -q raised /tmp/tty-second && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	touch /tmp/let-go-keyer
	wait \$keyer
	touch /tmp/let-go-second
	wait \$second
	line_probe tty.killed ptt /dev/rig0 20000 /tmp/let-go-never 700 >/tmp/tty-killed &
	killed=\$!
	i=0
	while ! grep -q raised /tmp/tty-killed && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	kill -KILL \$killed
	wait \$killed
	usleep 300000
	line_probe tty.blocked block /dev/rig0 >/tmp/tty-blocked &
	blocked=\$!
	i=0
	while ! grep -q blocking /tmp/tty-blocked && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	usleep 100000
	kill -USR1 \$blocked
	i=0
	while ! grep -q again /tmp/tty-blocked && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	usleep 100000
	kill -KILL \$blocked
	# Dead at once (a zombie, or reaped), not stuck in the kernel.
	state() { cut -d' ' -f3 /proc/\$blocked/stat 2>/dev/null || echo gone; }
	i=0
	while [ \$(state) != Z ] && [ \$(state) != gone ] && [ \$i -lt 200 ]; do
		usleep 10000
		i=\$((i + 1))
	done
	echo @@ tty.blocked-end state=\$(state) >>/tmp/tty-blocked
	wait \$blocked
	line_probe tty.beside beside /dev/rig1 AL~WHO >>/tmp/tty-blocked
	if [ -x /bin/picocom ]; then
		# Its line once its port has been open past the quiet open, which
		# its raise at the open waits for: a loaded machine can take longer
		# to start it under strace than any fixed wait.
		(i=0
			while ! ls -l /proc/\$(pidof picocom)/fd 2>/dev/null | grep -q rig0 &&
				[ \$i -lt 1000 ]; do
				usleep 10000
				i=\$((i + 1))
			done
			usleep 700000
			printf 'AL~WHO\\r\\n'
			usleep 300000) |
			strace -f -e trace=openat,ioctl -o /tmp/tty-picocom.strace picocom -q -b 4800 \
				--raise-rts --lower-dtr --exit-after 1000 /dev/rig0 >/tmp/tty-picocom.out 2>&1
		line_probe tty.picocom run 5000 -- /bin/sh -c \
			'cat /tmp/tty-picocom.out; grep -E \"ioctl|rig0\" /tmp/tty-picocom.strace' \
			>>/tmp/tty-via
		usleep 300000
	fi
	# Five runs of the tool through a --tty, and five through the pty.
	for via in /dev/rig1 /run/zeduvar/scripts; do
		line_probe tty.bench-\${via##*/} run 20000 -- /bin/sh -c \
			'for i in 0 1 2 3 4; do zeduvar -p '\$via' who x >/dev/null || exit 1; done' \
			>>/tmp/tty-via
	done
	kill -TERM \$(pidof zeduvar-share)
	wait
	echo 0 >$tracing/events/share/enable
	echo @@ tty.after devices=\$(ls /dev | grep -c '^rig') >>/tmp/tty-shared"
cat /tmp/tty-shared /tmp/tty-node /tmp/tty-serial /tmp/tty-via /tmp/tty-keyer /tmp/tty-second \
	/tmp/tty-killed /tmp/tty-blocked
probe tty.told requests $tracing/trace
# And five straight on the adapter, beside them.
run tty.bench-direct 20000 /bin/sh -c \
	"for i in 0 1 2 3 4; do zeduvar -p $usb who x >/dev/null || exit 1; done"

# With --ptt rts the client's RTS is the adapter's own: raised, lowered,
# raised again by a client that raises it as it opens, raised once more,
# and then zeduvar-share is killed with the radio keyed:
# its guardian releases, and the port's hang-up drops RTS as the last
# holder lets go (nothing else holds the port here). The client's device
# is gone under it.
rm -f /tmp/tty-* /tmp/let-go-*
echo >$tracing/trace
probe tty.line run 40000 -- /bin/sh -c "
	echo 1 >$tracing/events/share/enable
	line_probe tty.line-shared run 30000 -- /bin/zeduvar-share -p $usb -l -dtr,-rts \
		--ptt rts --tty rig0,ptt=rts >/tmp/tty-shared &
	runner=\$!
	i=0
	while [ ! -e /dev/rig0 ] && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	line_probe tty.line-keyer ptt /dev/rig0 20000 /tmp/let-go-keyer >/tmp/tty-keyer &
	keyer=\$!
	i=0
	while ! grep -q raised /tmp/tty-keyer && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	touch /tmp/let-go-keyer
	wait \$keyer
	# Raised as it opens, and held: the port's RTS follows once the quiet
	# open is over.
	line_probe tty.line-early ptt /dev/rig0 20000 /tmp/let-go-early 0 >/tmp/tty-early &
	early=\$!
	i=0
	while [ \$(grep -c value=0x202 $tracing/trace) -lt 2 ] && [ \$i -lt 300 ]; do
		usleep 10000
		i=\$((i + 1))
	done
	echo @@ tty.line-early keyed=\$(grep -c value=0x202 $tracing/trace) >/tmp/tty-keyed
	touch /tmp/let-go-early
	wait \$early
	line_probe tty.line-crash ptt /dev/rig0 20000 /tmp/let-go-crash >/tmp/tty-crash &
	crash=\$!
	i=0
	while ! grep -q raised /tmp/tty-crash && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	kill -KILL \$(awk -v p=\$runner '\$4 == p { print \$1 }' /proc/[0-9]*/stat)
	i=0
	while [ -e /dev/rig0 ] && [ \$i -lt 1000 ]; do usleep 10000; i=\$((i + 1)); done
	touch /tmp/let-go-crash
	wait \$crash
	i=0
	while pidof zeduvar-share >/dev/null && [ \$i -lt 500 ]; do usleep 10000; i=\$((i + 1)); done
	echo 0 >$tracing/events/share/enable
	wait"
cat /tmp/tty-shared /tmp/tty-keyer /tmp/tty-early /tmp/tty-keyed /tmp/tty-crash
probe tty.line-told requests $tracing/trace
chmod 600 $usb
chgrp 0 $usb
say tty.took s=$(awk "BEGIN { print $(cut -d' ' -f1 /proc/uptime) - $cuse_start }")
