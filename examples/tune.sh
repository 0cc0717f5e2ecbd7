#!/bin/sh
# SPDX-License-Identifier: MIT
# Tune to a frequency and mode, key the transmitter for a moment, release it.
# Usage: tune.sh [MHz] [mode] [seconds]   (the port comes from TARV_PORT)
set -e
zeduvar=${ZEDUVAR:-zeduvar}
mhz=${1:-14.074}
mode=${2:-usb}
hold=${3:-1}

$zeduvar freq "$mhz"
$zeduvar mode "$mode"
$zeduvar power low
# Release PTT whatever ends the script once it is keyed: a plain shell runs
# no EXIT trap when a signal kills it, so the signals get their own. While
# the release runs they are ignored, the release's own run of zeduvar
# included: a second Ctrl-C, or a signal sent both to the script and to
# its group, must not end the script before "ptt off" has its answer.
release() {
	trap '' HUP INT QUIT TERM
	trap - EXIT
	[ -z "${pause-}" ] || kill "$pause" 2>/dev/null || true
	$zeduvar ptt off
}
trap release EXIT
trap 'release; exit 129' HUP
trap 'release; exit 130' INT
trap 'release; exit 131' QUIT
trap 'release; exit 143' TERM
$zeduvar -r ptt on
# In the background, so that a signal is acted on at once, not after it.
sleep "$hold" </dev/null >/dev/null 2>&1 &
pause=$!
wait "$pause"
