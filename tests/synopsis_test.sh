#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The synopsis in the README and in each manual page lists the options that
# the program's own --help lists, no more and no fewer; each page's footer
# names the version that the program's --version prints.
#   tests/synopsis_test.sh TOOL SIM README MAN_DIR [SHARE]
set -u
tool=$1 sim=$2 readme=$3 man=$4 share=${5:-}
failed=0 ran=0

# Options in usage lines: words like -p or --baud, one a line, sorted.
options() { grep -o -E '(^|[[ |])--?[a-z][a-z0-9-]*' | sed 's/^[[ |]//' | sort -u; }

# The usage lines of --help: "Usage: NAME" and the lines under it that
# start with NAME, up to the first that does not.
help_synopsis() {
	"$1" --help | awk -v name="$2" '
		NR == 1 { sub(/^Usage: /, ""); print; next }
		$1 == name || /^ +\[/ { print; next }
		{ exit }'
}

# The README's lines that begin with NAME followed by a space, in its code
# blocks.
readme_synopsis() {
	awk -v name="$1" '/^```/ { code = !code; next } code && $1 == name { print }' "$readme"
}

# The manual page's SYNOPSIS, with each "Fl" argument as an option: a
# bundle of letters (Fl qrtv) stands for each of them.
man_synopsis() {
	sed -n '/^\.Sh SYNOPSIS/,/^\.Sh DESCRIPTION/p' "$1" | sed 's/\\-/-/g' |
		awk '{ for (i = 1; i < NF; i++) if ($i == "Fl" || $i == ".Fl") {
			w = $(i + 1)
			if (w ~ /^-[a-z]/) print "-" w
			else if (w ~ /^[a-z]+$/) for (k = 1; k <= length(w); k++) print "-" substr(w, k, 1)
		} }
		/\| *\\?-/ { for (i = 1; i <= NF; i++) if ($i == "|" && $(i + 1) ~ /^-/) print "-" $(i + 1) }'
}

check() { # what, expected list, list
	ran=$((ran + 1))
	if [[ $2 != "$3" ]]; then
		printf 'FAIL: %s\n  --help: %s\n  there:  %s\n' "$1" "$(echo $2)" "$(echo $3)"
		failed=$((failed + 1))
	fi
}

for program in "$tool" "$sim" ${share:+"$share"}; do
	name=$(basename "$program")
	want=$(help_synopsis "$program" "$name" | options)
	check "$name in the README" "$want" "$(readme_synopsis "$name" | options)"
	check "$name in $name.1" "$want" "$(man_synopsis "$man/$name.1" | sort -u)"
	check "the version in $name.1's footer" "$("$program" --version | awk '{ print $3 }')" \
		"$(sed -n 's/^\.Os zeduvar //p' "$man/$name.1")"
done

echo "$((ran - failed)) passed, $failed failed"
exit $((failed > 0))
