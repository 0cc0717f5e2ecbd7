#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the whole suite of each build ROUNDS times in a row while 2 x nproc
# busy loops run at a raised priority, as a loaded CI machine would. Needs
# root for the priority. A round passes when every build's suite passes.
# Usage: tests/under_load.sh [BUILD_DIR...] [ROUNDS]
#   BUILD_DIR  a configured and built tree, native or cross (default: build)
#   ROUNDS     a number, the last argument (default: 5)
#   JOBS       in the environment, ctest's --parallel (default: nproc)
set -u
rounds=5
builds=
for arg in "$@"; do
	case $arg in
	'' | *[!0-9]*) builds="$builds $arg" ;;
	*) rounds=$arg ;;
	esac
done
builds=${builds:-build}
cores=$(nproc)
jobs=${JOBS:-$cores}
for build in $builds; do
	if [ ! -f "$build/CTestTestfile.cmake" ]; then
		echo "$build: not a built tree (cmake -S . -B $build, then cmake --build $build)" >&2
		exit 2
	fi
done
pids=
suite=
trap 'kill $pids $suite 2>/dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
i=0
while [ "$i" -lt $((2 * cores)) ]; do
	# Each loop ends once this script is gone, however it ended.
	nice -n -5 sh -c 'while kill -0 "$1" 2>/dev/null; do
		n=0; while [ $n -lt 100000 ]; do n=$((n + 1)); done
	done' busy $$ &
	pids="$pids $!"
	i=$((i + 1))
done
echo "== $((2 * cores)) busy loops; ctest --parallel $jobs;$builds"
passed=0
summary=
round=1
while [ "$round" -le "$rounds" ]; do
	result=passed
	for build in $builds; do
		echo "== round $round of $rounds: $build"
		# In the background, so that a signal to this script ends it at once.
		ctest --test-dir "$build" --parallel "$jobs" --output-on-failure &
		suite=$!
		wait "$suite"
		status=$?
		suite=
		if [ "$status" -ne 0 ]; then
			result=failed
			summary="$summary
round $round: $build failed"
		fi
	done
	[ "$result" = passed ] && passed=$((passed + 1))
	round=$((round + 1))
done
echo "== $passed of $rounds rounds passed$summary"
[ "$passed" -eq "$rounds" ]
