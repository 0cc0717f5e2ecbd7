#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion, sourced as bash-completion would, asked for the
# completions of partial command lines: once on its own, and once more with
# bash-completion's helpers loaded where the machine has them, as users have.
#   tests/completion_test.sh COMPLETION_ZEDUVAR [COMPLETION_ZEDUVAR_SIM [COMPLETION_ZEDUVAR_SHARE [TOOL]]]
set -u
zeduvar_completion=$1
sim_completion=${2:-$(dirname "$1")/zeduvar-sim}
bash_completion=/usr/share/bash-completion/bash_completion
share_completion=${3:-$(dirname "$1")/zeduvar-share}
tool=${4:-}

failed=0 ran=0
# Expected words, then the words of the command line as bash splits it
# (an address 127.0.0.1 : 7000, a redirection 2 > FILE); the last word is
# completed. The line as typed is the words joined by blanks, or $line.
check() {
	local want=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE=${line:-$*}
	COMP_POINT=${#COMP_LINE}
	COMPREPLY=()
	case $1 in
	zeduvar) _zeduvar zeduvar "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" ;;
	zeduvar-sim) _zeduvar_sim zeduvar-sim "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" ;;
	zeduvar-share) _zeduvar_share zeduvar-share "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" ;;
	esac 2>/dev/null
	ran=$((ran + 1))
	local got="${COMPREPLY[*]}"
	if [[ $got != "$want" ]]; then
		printf 'FAIL%s: %s\n  want: %s\n  got:  %s\n' "$mode" "$*" "$want" "$got"
		failed=$((failed + 1))
	fi
}

# A machine's ports as /sys and /dev show them: a USB adapter with udev's
# by-id name and a rule's /dev/rig, an ACM line, a 16550, a placeholder
# of the 8250 driver (port type 0), consoles, and files that are no
# terminals.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture"/sys/class/tty "$fixture"/dev/serial/by-id "$fixture"/dev/pts
for tty in ttyUSB0 ttyACM0 ttyS0 ttyS1 tty tty0 tty1 tty63 console ptmx; do
	mkdir "$fixture/sys/class/tty/$tty"
	touch "$fixture/dev/$tty"
done
for tty in ttyUSB0 ttyACM0 ttyS0 ttyS1; do
	mkdir "$fixture/sys/devices-$tty"
	ln -s "../../../devices-$tty" "$fixture/sys/class/tty/$tty/device"
done
echo 4 >"$fixture/sys/class/tty/ttyS0/type"
echo 0 >"$fixture/sys/class/tty/ttyS1/type"
ln -s ../../ttyUSB0 "$fixture/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3D4-if00-port0"
ln -s ttyUSB0 "$fixture/dev/rig"
ln -s ttyS0 "$fixture/dev/serial0"
ln -s /proc/self/fd/0 "$fixture/dev/stdin"
touch "$fixture/dev/zero" "$fixture/dev/pts/3"
dev=$fixture/dev
# A command to complete after "--", wherever the test runs.
zeduvar_test_command() { :; }

# No virtual console (/dev/tty, /dev/ttyN) among the completions of a line.
check_no_console() {
	local f
	COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
	COMPREPLY=()
	_zeduvar "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
	ran=$((ran + 1))
	for f in "${COMPREPLY[@]}"; do
		if [[ $f =~ ^/dev/tty[0-9]*$ ]]; then
			printf 'FAIL%s: %s offers %s\n' "$mode" "$*" "$f"
			failed=$((failed + 1))
			return
		fi
	done
}

table() {
check 'ptt freq mode gain power who other' zeduvar ''
check 'ptt power' zeduvar p
check '-d -f -l -p -r -q -t -v --silence --cap --help --ports --version' zeduvar -
check '' zeduvar --silence ''
check 'mode' zeduvar --cap 20 -r mo
# The kinds of port on the network, in a folder with no file of such a
# name.
empty=$(mktemp -d)
cd "$empty" || exit 1
check 'tcp:' zeduvar -p tc
check 'rfc2217:' zeduvar -p rfc
cd - >/dev/null || exit 1
rmdir "$empty"
check 'mode' zeduvar -r -t mo
check 'mode' zeduvar -p /dev/ttyUSB0 mo
check 'mode' zeduvar -- mo
check 'on off' zeduvar ptt ''
check 'on off' zeduvar PTT o
check 'usb lsb cwu cwl am fm' zeduvar -q mode ''
check 'cwu cwl' zeduvar mode cw
check '0 -10 -20 +10' zeduvar gain ''
check '-10 -20' zeduvar gain -
check 'high low qrp' zeduvar power ''
check 'x' zeduvar -t who ''
check 'qrp' zeduvar -p /dev/x power q
check '' zeduvar freq ''
check '' zeduvar ptt on ''

# Modem line items, one comma piece at a time.
check 'dtr -dtr rts -rts hupcl -hupcl' zeduvar -l ''
check '-dtr -rts -hupcl' zeduvar -l -
# A line already set or cleared is not offered again, either way.
check '-dtr,rts -dtr,-rts -dtr,hupcl -dtr,-hupcl' zeduvar -l -dtr,
check '-dtr,-hupcl' zeduvar -l -dtr,-h
check 'rts,-dtr,hupcl rts,-dtr,-hupcl' zeduvar -l rts,-dtr,
check 'dtr,-rts dtr,-hupcl' zeduvar -l dtr,-
check '' zeduvar -l hupcl,-rts,dtr,
check '' zeduvar -l dtr,d
check 'mode' zeduvar -l -dtr mo

# Device paths after -p: whatever the machine has, and files.
dir=$(mktemp -d)
touch "$dir/ttyFAKE"
check "$dir/ttyFAKE" zeduvar -p "$dir/tty"
check "/dev/null" zeduvar -r -p /dev/nul
check "$dir/ttyFAKE" zeduvar -r -f "$dir/tty"
check 'mode' zeduvar -f x mo
# Bundled flags: the last one takes the next word.
check "$dir/ttyFAKE" zeduvar -rp "$dir/tty"
check "$dir/ttyFAKE" zeduvar -qf "$dir/tty"
check 'mode' zeduvar -rp /dev/x mo
check '-dtr' zeduvar -rl -d
check 'mode' zeduvar -tl -dtr mo
# A device that both lists would name is offered once.
if [[ -e /dev/ttyS0 && $(cat /sys/class/tty/ttyS0/type 2>/dev/null) != 0 ]]; then
	check '/dev/ttyS0' zeduvar -p /dev/ttyS0
fi

# Serial ports after -p: the terminals with a device behind them, but not
# the 8250 placeholder, the consoles or /dev/tty; udev's names and the
# links in /dev that lead to a port, each once; other files as they are.
_zeduvar_sys=$fixture/sys _zeduvar_dev=$dev
check "$dev/ttyACM0 $dev/ttyS0 $dev/ttyUSB0" zeduvar -p "$dev/tty"
check "$dev/ttyUSB0" zeduvar -p "$dev/ttyU"
check "$dev/rig" zeduvar -r -p "$dev/r"
check "$dev/serial/by-id/usb-FTDI_FT232R_A1B2C3D4-if00-port0" zeduvar -p "$dev/serial/by-id/"
check "$dev/serial0 $dev/serial" zeduvar -p "$dev/seria"
check "$dev/stdin" zeduvar -p "$dev/st"
check "$dev/zero" zeduvar -p "$dev/z"
check "$dev/pts/3" zeduvar -p "$dev/pts/"
check '' zeduvar -p "$dev/con"
# Nothing typed yet: the ports alone, in full, not the current folder's
# files; a machine without one offers those files.
ports="$dev/serial/by-id/usb-FTDI_FT232R_A1B2C3D4-if00-port0 $dev/rig $dev/serial0"
ports+=" $dev/ttyACM0 $dev/ttyS0 $dev/ttyUSB0"
cd "$dir" || exit 1
check "$ports" zeduvar -p ''
check "$ports" zeduvar-share -p ''
_zeduvar_sys=$dir
check 'ttyFAKE' zeduvar -p ''
check 'ttyFAKE' zeduvar-share -p ''
cd - >/dev/null || exit 1
_zeduvar_sys=$fixture/sys
check "$dev/ttyUSB0" zeduvar-share -p "$dev/ttyU"
check '' zeduvar-share -p "$dev/con"
# Links with names that a shell would expand, offered as they are, and
# nothing they say is run.
for odd in '$(touch ran)' '{a,b}' 'r*'; do
	ln -s ttyUSB0 "$dev/$odd"
done
cd "$dir" || exit 1
check "$dev/\$(touch ran)" zeduvar -p "$dev/\$"
check "$dev/{a,b}" zeduvar -p "$dev/{"
check "$dev/r* $dev/rig" zeduvar -p "$dev/r"
check "$dev/serial0 $dev/serial" zeduvar -p "$dev/seria"
if [[ -e ran ]]; then
	printf 'FAIL%s: a link\x27s name was run\n' "$mode"
	failed=$((failed + 1))
fi
cd - >/dev/null || exit 1
for odd in '$(touch ran)' '{a,b}' 'r*'; do
	rm "$dev/$odd"
done
unset _zeduvar_sys _zeduvar_dev
# Such names as the tool lists them, escaped: each offered unescaped, and
# quoted where nothing typed yet lets bash insert it as it is; one with a
# newline in it left out.
mkdir "$dir/odd"
cat >"$dir/odd/zeduvar" <<'EOF'
#!/bin/sh
printf 'PORT\tDEVICE\tDRIVER\tHELD BY\tOTHER NAMES\n'
printf '%s\t/dev/ttyUSB0\tftdi_sio\t-\t%s\n' '/dev/a\x20b\\c' '/dev/$(touch\x20ran) /dev/n\nl /dev/{x,y}'
EOF
chmod +x "$dir/odd/zeduvar"
cd "$dir" || exit 1
PATH=$dir/odd:$PATH check '/dev/a\ b\\c /dev/\$\(touch\ ran\) /dev/\{x\,y\} /dev/ttyUSB0' zeduvar -p ''
PATH=$dir/odd:$PATH check '/dev/{x,y}' zeduvar -p '/dev/{'
if [[ -e ran ]]; then
	printf 'FAIL%s: a name the tool listed was run\n' "$mode"
	failed=$((failed + 1))
fi
cd - >/dev/null || exit 1
# On this machine's own /dev, no console is offered.
check_no_console zeduvar -p /dev/tty
# Asked, the tool lists this machine's ports: each port's PORT first, in
# its order, then the other names, then the kernel's names.
if [[ -n $tool ]]; then
	listed=$("$tool" --ports 2>/dev/null | tail -n +2)
	want=$(
		cut -f1 <<<"$listed"
		cut -f5 <<<"$listed" | tr ' ' '\n' | grep -vx -- -
		awk -F '\t' '$2 != $1 { print $2 }' <<<"$listed"
	)
	if [[ -n $want ]]; then
		PATH=${tool%/*}:$PATH check "$(echo $want)" zeduvar -p ''
		PATH=${tool%/*}:$PATH check "$(echo $want)" zeduvar-share -p ''
	fi
fi

# Nothing option-like of zeduvar's own after "--".
check '' zeduvar -- -
check 'ptt power' zeduvar -r -- p
check 'on off' zeduvar -- ptt ''

# zeduvar-sim: its options, a path after --link, a command after "--".
check '--baud --range --latency --echo --silent --link --tcp --rfc2217 --help --version --' zeduvar-sim ''
check '--latency --link' zeduvar-sim --l
check "$dir/ttyFAKE" zeduvar-sim --link "$dir/tty"
check '' zeduvar-sim --baud ''
check '--echo' zeduvar-sim --baud 0 --e
check 'zeduvar_test_command' zeduvar-sim -- zeduvar_test_comm

# zeduvar-share: its options, devices after -p, modem items after -l, a
# path and then its options after --pty, and after --listen's port, and a
# name's options after --tty.
check '-p -l --pty --listen --tty --ptt --quiet-open --max-tx --silence --cap --help --version' zeduvar-share ''
check '' zeduvar-share --silence ''
check '--pty --ptt' zeduvar-share --p
check '' zeduvar-share --tty rig
check 'rig0,ptt=rts rig0,ptt=dtr' zeduvar-share --tty rig0,p
check 'rig0,ptt=rts,release' zeduvar-share --tty rig0,ptt=rts,r
check 'rts' zeduvar-share --ptt r
check '/dev/null' zeduvar-share -p /dev/nul
check "$dir/ttyFAKE" zeduvar-share -p "$dir/tty"
check '-dtr,-rts' zeduvar-share -l -dtr,-r
check '-dtr,-rts,hupcl -dtr,-rts,-hupcl' zeduvar-share -l -dtr,-rts,
check "$dir/ttyFAKE" zeduvar-share --pty "$dir/tty"
check "$dir/ttyFAKE,release" zeduvar-share --pty "$dir/ttyFAKE,"
check "$dir/ttyFAKE,release" zeduvar-share --pty "$dir/ttyFAKE,re"
check '' zeduvar-share --listen 45
check '4532,rfc2217 4532,release' zeduvar-share --listen 4532,
check '4532,rfc2217,release' zeduvar-share --listen 4532,rfc2217,rel
check '' zeduvar-share --max-tx ''
check '--max-tx' zeduvar-share --pty /run/x --m
if [[ -e /dev/ttyS0 ]]; then
	check '/dev/ttyS0' zeduvar-share -p /dev/ttyS0
fi
rm -r "$dir"
}

# The table in a shell of its own, with bash-completion's helpers or
# without; the counts come back in a file.
run() { # mode: plain or bash-completion
	(
		ran=0 failed=0
		if [[ $1 == bash-completion ]]; then
			mode=" (with bash-completion)"
			source "$bash_completion"
		fi
		source "$zeduvar_completion"
		source "$sim_completion"
		# zeduvar-share's finds zeduvar's beside it, as an installed one does.
		unset -f _zeduvar_ports _zeduvar_port_paths _zeduvar_line_items
		source "$share_completion"
		table
		if [[ $1 == bash-completion ]]; then
			# After "--" the command's own completion takes over.
			check 'usb lsb cwu cwl am fm' zeduvar-sim -- zeduvar -r mode ''
			check 'on off' zeduvar-sim --baud 0 -- build/zeduvar ptt ''
			check '-dtr -rts -hupcl' zeduvar-sim --echo -- zeduvar -l -
			line='zeduvar-sim --tcp 127.0.0.1:7000 -- zeduvar -r p' \
				check 'ptt power' zeduvar-sim --tcp 127.0.0.1 : 7000 -- zeduvar -r p
			# bash-completion drops the redirection from its words,
			# not from COMP_WORDS, which it shifts for the command.
			line='zeduvar-sim --echo 2>/dev/null -- zeduvar -r mode ' \
				check 'usb lsb cwu cwl am fm' \
				zeduvar-sim --echo 2 '>' /dev/null -- zeduvar -r mode ''
			check "$fixture/sys" zeduvar-sim -- zeduvar -f "$fixture/sy"
		else
			# Alone, it completes the command's name, then leaves the
			# words to readline's default.
			check '' zeduvar-sim -- /bin/sh -
			check '' zeduvar-sim -- zeduvar -r mode ''
		fi
		echo "$ran $failed" >"$fixture/counts"
	)
	local r f
	read -r r f <"$fixture/counts"
	ran=$((ran + r)) failed=$((failed + f))
}

mode=
run plain
if [[ -r $bash_completion ]]; then
	run bash-completion
else
	echo "bash-completion is not installed: the table ran without its helpers only"
fi

echo "$((ran - failed)) passed, $failed failed"
exit $((failed > 0))
