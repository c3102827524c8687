#!/usr/bin/env bash
# Makes a gzipped manual page from a program's help text with help2man:
#
#   make-manpage.sh HELP2MAN NAME SUMMARY VERSION_DIR INCLUDE OUT.1.gz [--commands] -- COMMAND...
#
# COMMAND... prints the help text of NAME (the program's own --help, or a tool
# that prints the same text). help2man reads it through a stand-in program
# called NAME, so the page is named after NAME and nothing else is run. The
# version and the page's date come from the build's identity in VERSION_DIR
# (version.txt, package.cmake). INCLUDE holds the sections the help text has
# no place for (SEE ALSO). With --commands, the page gets a COMMANDS section
# with the help text of every command that the help text's "Commands:"
# section lists (COMMAND... CMD --help), so no command is left out.
set -euo pipefail

help2man=$1 name=$2 summary=$3 version_dir=$4 include=$5 out=$6
shift 6
commands=0
if [[ $1 == --commands ]]; then
  commands=1
  shift
fi
[[ $1 == -- ]] || {
  echo "make-manpage.sh: expected -- before the command" >&2
  exit 2
}
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" --help >"$work/help.txt"
printf '#!/bin/sh\ncat "%s"\n' "$work/help.txt" >"$work/$name"
chmod +x "$work/$name"

version=$(cat "$version_dir/version.txt")
epoch=$(sed -n 's/^set(WUKD_BUILD_EPOCH \[==\[\([0-9]*\)\]==\])$/\1/p' "$version_dir/package.cmake")
if [[ -n $epoch ]]; then
  export SOURCE_DATE_EPOCH=$epoch
fi

# Roff for a block of help text shown as it is: backslashes and hyphens
# escaped, a leading dot or quote kept from reading as a request.
verbatim() {
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

cp "$include" "$work/include.h2m"
if ((commands)); then
  {
    echo "[COMMANDS]"
    # The "Commands:" section: its entries are two blanks and the command's
    # name; it ends at the first line that is not indented.
    awk '/^Commands:/ { on = 1; next } on && !/^ / { exit }
         on && /^  [a-z]/ { print $1 }' "$work/help.txt" |
      while read -r cmd; do
        printf '.SS "%s %s"\n.nf\n' "$name" "$cmd"
        "$@" "$cmd" --help | verbatim
        printf '.fi\n'
      done
  } >>"$work/include.h2m"
fi

"$help2man" --no-info --no-discard-stderr --version-string="$version" --name="$summary" \
  --include="$work/include.h2m" --output="$work/page.1" "$work/$name"

# help2man keeps a title it does not know ("Signals:") as a subsection of
# the section before it; SIGNALS is a section of its own.
sed -i -e 's/^\.SS "Signals:"$/.SH SIGNALS/' "$work/page.1"

gzip -9n <"$work/page.1" >"$out.tmp"
mv "$out.tmp" "$out"
