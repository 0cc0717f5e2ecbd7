#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the whole suite ROUNDS times in a row while 2 x nproc busy loops run
# at a raised priority, as a loaded CI machine would. Needs root for the
# priority. Usage: tests/under_load.sh [BUILD_DIR] [ROUNDS]
set -u
build=${1:-build}
rounds=${2:-5}
cores=$(nproc)
pids=
i=0
while [ "$i" -lt $((2 * cores)) ]; do
	timeout 3600 nice -n -5 sh -c 'while :; do :; done' &
	pids="$pids $!"
	i=$((i + 1))
done
trap 'kill $pids 2>/dev/null' EXIT INT TERM HUP
failed=0
round=1
while [ "$round" -le "$rounds" ]; do
	echo "== round $round of $rounds"
	ctest --test-dir "$build" --parallel "$cores" --output-on-failure || failed=1
	round=$((round + 1))
done
exit $failed
