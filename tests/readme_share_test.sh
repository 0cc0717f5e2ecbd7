#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's zeduvar-share example, run as it stands from a folder where
# build/ holds the programs under test.
#   tests/readme_share_test.sh README BIN_DIR
set -u
readme=$1 bin=$2
example=$(awk '/^## One radio, many programs/ { on = 1 }
	on && /^```sh/ { n++; if (n == 1) { inside = 1; next } }
	inside && /^```/ { exit }
	inside { print }' "$readme")
if [[ -z $example ]]; then
	echo "FAIL: no example in the README's section"
	exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$bin" "$work/build"
out=$(cd "$work" && timeout 30 bash -e -c "$example" 2>&1)
status=$?
failed=0
expect() { # a line the output must hold, as a pattern
	if ! grep -q -E -- "$1" <<<"$out"; then
		printf 'FAIL: no line like %s\n' "$1"
		failed=1
	fi
}
[[ $status -eq 0 ]] || { echo "FAIL: the example ended with status $status"; failed=1; }
expect '^pty /tmp/[^ ]+/logger /dev/pts/[0-9]+$'
expect '^pty /tmp/[^ ]+/scripts /dev/pts/[0-9]+$'
expect '^port /tmp/[^ ]+/radio$'
expect '^OK$'
expect '^ZEDUVAR-SIM 1.0'
expect '/scripts -> AL~RW_RXF14074000\\r\\n$'
expect '/logger <- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n$'
expect 'zeduvar-share -- stopped by signal TERM$'
if ((failed)); then
	printf '%s\n' "$out"
	exit 1
fi
echo "the example ran as the README shows it"
