#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion, sourced as bash-completion would, asked for the
# completions of partial command lines.
set -u
source "$1"
source "${2:-$(dirname "$1")/zeduvar-sim}"
# zeduvar-share's finds zeduvar's beside it, as an installed one does.
unset -f _zeduvar_ports
source "${3:-$(dirname "$1")/zeduvar-share}"

failed=0 ran=0
check() { # expected words, then the command line; the last word is completed
	local want=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	case $1 in
	zeduvar) _zeduvar ;;
	zeduvar-sim) _zeduvar_sim ;;
	zeduvar-share) _zeduvar_share ;;
	esac
	ran=$((ran + 1))
	local got="${COMPREPLY[*]}"
	if [[ $got != "$want" ]]; then
		printf 'FAIL: zeduvar %s\n  want: %s\n  got:  %s\n' "${*:2}" "$want" "$got"
		failed=$((failed + 1))
	fi
}

check 'ptt freq mode gain power who other' zeduvar ''
check 'ptt power' zeduvar p
check '-f -l -p -r -q -t -v --help --version' zeduvar -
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
check 'qrp' zeduvar -p /dev/x power q
check '' zeduvar freq ''
check '' zeduvar ptt on ''

# Modem line items, one comma piece at a time.
check 'dtr -dtr rts -rts hupcl -hupcl' zeduvar -l ''
check '-dtr -rts -hupcl' zeduvar -l -
check '-dtr,dtr -dtr,-dtr -dtr,rts -dtr,-rts -dtr,hupcl -dtr,-hupcl' zeduvar -l -dtr,
check '-dtr,-hupcl' zeduvar -l -dtr,-h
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
if [[ -e /dev/ttyS0 ]]; then
	check '/dev/ttyS0' zeduvar -p /dev/ttyS0
fi

# Nothing option-like after "--".
check '' zeduvar -- -
check 'ptt power' zeduvar -r -- p
check 'on off' zeduvar -- ptt ''

# zeduvar-sim: its options, a path after --link, a command after "--".
check '--baud --range --latency --echo --silent --link --tcp --help --version --' zeduvar-sim ''
check '--latency --link' zeduvar-sim --l
check "$dir/ttyFAKE" zeduvar-sim --link "$dir/tty"
check '' zeduvar-sim --baud ''
check '' zeduvar-sim -- /bin/sh -
check '--echo' zeduvar-sim --baud 0 --e

# zeduvar-share: its options, devices after -p, modem items after -l, a
# path and then its options after --pty.
check '-p -l --pty --max-tx --help --version' zeduvar-share ''
check '--pty' zeduvar-share --p
check '/dev/null' zeduvar-share -p /dev/nul
check "$dir/ttyFAKE" zeduvar-share -p "$dir/tty"
check '-dtr,-rts' zeduvar-share -l -dtr,-r
check "$dir/ttyFAKE" zeduvar-share --pty "$dir/tty"
check "$dir/ttyFAKE,release" zeduvar-share --pty "$dir/ttyFAKE,"
check "$dir/ttyFAKE,release" zeduvar-share --pty "$dir/ttyFAKE,re"
check '' zeduvar-share --max-tx ''
check '--max-tx' zeduvar-share --pty /run/x --m
if [[ -e /dev/ttyS0 ]]; then
	check '/dev/ttyS0' zeduvar-share -p /dev/ttyS0
fi
rm -r "$dir"

echo "$((ran - failed)) passed, $failed failed"
exit $((failed > 0))
