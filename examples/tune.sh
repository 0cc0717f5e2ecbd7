#!/bin/sh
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
# Release PTT whatever happens once it is keyed.
trap '$zeduvar ptt off' EXIT
$zeduvar -r ptt on
sleep "$hold"
