#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every shell block of the README, taken from it at test time, pasted whole
# into an interactive bash, as a reader would paste it.
#   tests/readme_test.sh README SOURCE_DIR BUILD_DIR [EMULATOR...]
#
# A block is a fenced ```sh block. One that cannot run here (a real radio,
# packages to install, a Pi) has the line
#   <!-- not run: REASON -->
# right before its fence, and is listed as skipped with that reason; every
# other block runs and must pass. A block passes when each command line it
# holds ends with status 0, as the shell's prompt would show it.
#
# Each block runs in a folder of its own that holds the source tree's
# top-level entries and, as "build", the build under test, or none where
# the block configures a "build" of its own. Each runs in namespaces of its
# own: its own /tmp, HOME and loopback network, so that what a block leaves
# behind never reaches the machine, and its own process IDs, so that nothing
# it starts outlives it. Without a way to make those (unshare, or ip to
# bring up the loopback) the test is skipped, or fails with
# ZEDUVAR_REQUIRE_PARTS set.
set -u
readme=$1 source_dir=$2 build_dir=$3 name=${1##*/}
shift 3
emulator=("$@")
block_seconds=120

# A block that runs the suite would run this test again, inside itself.
if [[ -n ${ZEDUVAR_README_BLOCK:-} ]]; then
	echo "skipped: already inside a README block"
	exit 77
fi

missing=()
for part in unshare ip; do
	command -v "$part" >/dev/null || missing+=("$part")
done
# Root makes the namespaces itself; others ask for a user namespace.
as_root=()
[[ $(id -u) == 0 ]] || as_root=(--user --map-root-user)
if [[ ${#missing[@]} == 0 ]] &&
	! unshare "${as_root[@]}" --mount --net --pid --fork true 2>/dev/null; then
	missing+=("permission to make namespaces (unshare)")
fi
if [[ ${#missing[@]} -gt 0 ]]; then
	printf 'missing: %s\n' "${missing[*]}"
	[[ -n ${ZEDUVAR_REQUIRE_PARTS:-} ]] && exit 1
	exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The blocks as records: "block", the fence's line, the section, the
# reason it is not run (empty to run it) and the block's file; or "stray"
# and the line of a mark that no shell block follows.
awk -v dir="$scratch" '
	BEGIN { section = "top" }
	fence && /^```/ { fence = 0; close(file); next }
	fence { print > file; next }
	/^#+ / { section = $0; sub(/^#+ /, "", section) }
	/^```(sh|bash|shell)$/ {
		n++
		file = dir "/block" n ".sh"
		printf "" > file
		printf "block\037%d\037%s\037%s\037%s\n", NR, section,
			(marked == NR - 1 ? reason : ""), file
		fence = 1
		marked = 0
		next
	}
	marked { printf "stray\037%d\n", marked; marked = 0 }
	/^<!-- not run: .* -->$/ {
		marked = NR
		reason = $0
		sub(/^<!-- not run: /, "", reason)
		sub(/ -->$/, "", reason)
	}
	END { if (marked) printf "stray\037%d\n", marked }
' "$readme" >"$scratch/blocks"

# Under an emulator the built programs are started through it, as the
# other tests start them.
programs=$build_dir
if [[ ${#emulator[@]} -gt 0 ]]; then
	programs=$scratch/programs
	mkdir "$programs"
	for program in "$build_dir"/*; do
		[[ -f $program && -x $program ]] || continue
		printf '#!/bin/sh\nexec %s /tmp/.build/%s "$@"\n' "${emulator[*]}" "${program##*/}" \
			>"$programs/${program##*/}"
		chmod +x "$programs/${program##*/}"
	done
fi

# Runs one block in its namespaces; the shell's own output and each
# command line's status go to files beside it. Inside, /tmp is the block's
# own folder, with the source and the build bound into it.
run_block() { # block file, whether the block makes its own build
	local block=$1 own_build=$2 root
	root=$(mktemp -d "$scratch/root.XXXXXX")
	mkdir "$root/.source" "$root/.build" "$root/work" "$root/home"
	local entry
	for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
		[[ -e $entry && ${entry##*/} != build ]] || continue
		ln -s "/tmp/.source/${entry##*/}" "$root/work/${entry##*/}"
	done
	if [[ $own_build == 0 ]]; then
		if [[ ${#emulator[@]} -gt 0 ]]; then
			cp -r "$programs" "$root/programs"
			ln -s /tmp/programs "$root/work/build"
		else
			ln -s /tmp/.build "$root/work/build"
		fi
	fi
	cat >"$root/rc" <<-'EOF'
		unset HISTFILE TARV_PORT TARV_LINES
		export HOME=/tmp/home ZEDUVAR_README_BLOCK=1
		PS1='$ ' PS2='> '
		PROMPT_COMMAND='__status=$?; ((__status == 0)) || echo "$__status" >>/tmp/.statuses'
		cd /tmp/work || exit 1
	EOF
	timeout -k 5 "$block_seconds" unshare "${as_root[@]}" --mount --net --pid --fork \
		--kill-child --mount-proc sh -c '
		set -e
		ip link set lo up
		for dir in .source:"$2" .build:"$3"; do
			mount --bind "${dir#*:}" "$1/${dir%%:*}"
			mount -o remount,bind,ro "$1/${dir%%:*}"
		done
		mount --rbind "$1" /tmp
		exec bash --rcfile /tmp/rc --noprofile -i' sh "$root" "$source_dir" "$build_dir" \
		<"$block" >"$root/output" 2>&1
	local status=$?
	if [[ $status == 124 || $status == 137 ]]; then
		echo "timeout" >>"$root/.statuses"
	elif [[ $status != 0 && ! -s $root/.statuses ]]; then
		echo "$status" >>"$root/.statuses"
	fi
	last_root=$root
}

passed=0 failed=0 skipped=0
while IFS=$'\037' read -r kind line section reason block; do
	where="$name:$line ($section)"
	if [[ $kind == stray ]]; then
		printf 'FAIL: %s:%s: a "not run" mark not right before a shell block\n' "$name" "$line"
		failed=$((failed + 1))
		continue
	fi
	if [[ -n $reason ]]; then
		printf 'skipped: %s: %s\n' "$where" "$reason"
		skipped=$((skipped + 1))
		continue
	fi
	own_build=0
	grep -q -E -- '-B build( |$)' "$block" && own_build=1
	run_block "$block" "$own_build"
	if [[ ! -s $last_root/.statuses ]]; then
		printf 'ran: %s\n' "$where"
		passed=$((passed + 1))
		continue
	fi
	printf 'FAIL: %s: a command line ended with status %s\n' "$where" \
		"$(paste -s -d, "$last_root/.statuses")"
	sed 's/^/  | /' "$block"
	echo '  output:'
	sed 's/^/  > /' "$last_root/output"
	failed=$((failed + 1))
done <"$scratch/blocks"

if [[ $((passed + failed + skipped)) == 0 ]]; then
	echo "FAIL: no shell block found in $readme"
	failed=1
fi
echo "$passed passed, $failed failed, $skipped skipped"
exit $((failed > 0))
