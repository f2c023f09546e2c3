#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages and the bash completion: the pages render without a warning, every
# subcommand and option the programs' own --help shows is in their page and offered by the
# completion, and an install puts the pages under share/man and the completion where
# bash-completion finds it.
# Usage: docs_install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
admin=$build/bin/tevAdminTool
completion=$source_dir/completion/tevAdminTool.bash
command -v man >/dev/null || { echo "SKIPPED: man is missing (package man-db)"; exit 77; }

echo "--- the pages render cleanly"
for page in "$build"/man/*.[1-8]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# The first word of each line of one section ("Options:", "Subcommands:") of a --help text;
# "-w,--wait" gives both names.
section_words() {  # SECTION < HELP
  awk -v s="$1" '$0 == s {on = 1; next} on && /^$/ {on = 0} on && /^  [^ ]/ {print $1}' |
    tr ',' '\n'
}
# What the completion offers after the words given (the last one is being typed), with
# bash-completion's helpers loaded as bash-completion loads the file.
loader=/usr/share/bash-completion/bash_completion
if [ ! -f "$loader" ]; then
  echo "SKIPPED: $loader is missing (package bash-completion): the completion needs its helpers"
  exit 77
fi
offered() {
  bash -c 'source "$1"; source "$2"; shift 2; COMP_WORDS=(tevAdminTool "$@")
           COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           _tevAdminTool; printf "%s\n" "${COMPREPLY[@]}"' _ "$loader" "$completion" "$@"
}
# A page's source with roff's escaped hyphens as plain ones.
page_text() { sed 's/\\-/-/g' "$source_dir/man/$1.in"; }

echo "--- tevAdminTool: every level's subcommands and options"
walk() {  # LEVEL WORDS...
  local help sub option
  help=$("$admin" "$@" --help)
  for sub in $(section_words "Subcommands:" <<<"$help"); do
    grep -qxF -- "$sub" <(offered "$@" "") || fail "completion of '$*' lacks subcommand $sub"
    grep -qw -- "$sub" <(page_text tevAdminTool.1) || fail "tevAdminTool(1) lacks subcommand $sub"
    walk "$@" "$sub"
  done
  for option in $(section_words "Options:" <<<"$help"); do
    grep -qxF -- "$option" <(offered "$@" -) || fail "completion of '$*' lacks option $option"
    grep -qF -- "$option" <(page_text tevAdminTool.1) || fail "tevAdminTool(1) lacks option $option"
    # Each document of --json has its section in the schema.
    if [ "$option" = --json ]; then
      grep -qE -- "^## .*\`$*\`" "$schema" || fail "$(basename "$schema") has no section for '$*'"
    fi
  done
}
schema=$source_dir/docs/json-schema.md
walk
# The alias of chain is no subcommand of its own in --help.
grep -qxF show <(offered "") || fail "completion lacks subcommand show"

echo "--- the columns of list: in --help, the page and the completion of --output"
columns=$("$admin" list --help |
          awk '/^Columns/ {on = 1; next} on && /^  [A-Z]+ / {print $1; next} {on = 0}')
[ -n "$columns" ] || fail "list --help names no column"
for column in $columns; do
  grep -qw -- "$column" <(page_text tevAdminTool.1) || fail "tevAdminTool(1) lacks column $column"
  grep -qxF -- "$column" <(offered list --output "") || fail "--output does not complete $column"
done
[ "$(offered list -o path,PI)" = "path,PID" ] ||
  fail "--output completes '$(offered list -o path,PI)' after a comma, not path,PID"
grep -qF "docs/json-schema.md" <(page_text tevAdminTool.1) ||
  fail "tevAdminTool(1) does not point to the JSON schema"
grep -qF "(json-schema.md)" "$source_dir/docs/administration.md" ||
  fail "docs/administration.md does not point to the JSON schema"

echo "--- completion of paths and hosts"
mkdir -p "$work/tree/sub dir"
touch "$work/tree/a b.dat" "$work/tree/a b.dat.orvlck"
[ "$(offered release-one "$work/tree/a")" = "$work/tree/a b.dat" ] ||
  fail "release-one completes '$(offered release-one "$work/tree/a")', not the whole name with its blank and no Lock-Stake file"
[ "$(offered list "$work/tree/s")" = "$work/tree/sub dir" ] ||
  fail "list completes '$(offered list "$work/tree/s")', not the directory with its blank"
printf '198.18.0.5 wks042.example wks042\n' >"$work/hosts"
HOSTFILE=$work/hosts offered list --host wks | grep -qx wks042 ||
  fail "--host does not complete the known host wks042"

# Every call and datum the header exports is described in tev(3), in bold as the pages name
# calls.
echo "--- tev(3): every exported name"
while read -r name; do
  grep -qE -- "^\.(B|BR|BI) \"?$name( |\"|$)" <(page_text tev.3) || fail "tev(3) does not describe $name"
done < <(grep -E '^TEV_EXPORT ' "$source_dir/include/tev/tev.h" | sed -E 's/[[(].*//' |
         awk '{print $NF}' | tr -d '*' | sort -u)

echo "--- tevbd: every option"
for option in $("$build/bin/tevbd" --help | awk '/^  -/ {print $1}'); do
  grep -qF -- "$option" <(page_text tevbd.8) || fail "tevbd(8) lacks option $option"
done

echo "--- tevcompatd: every option"
for option in $("$build/bin/tevcompatd" --help | awk '/^  -/ {print $1}'); do
  grep -qF -- "$option" <(page_text tevcompatd.8) || fail "tevcompatd(8) lacks option $option"
done

echo "--- installed"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
for f in share/man/man1/tevAdminTool.1.gz share/man/man8/tevbd.8.gz \
         share/man/man8/tevcompatd.8.gz share/man/man3/tev.3.gz \
         share/bash-completion/completions/tevAdminTool; do
  [ -f "$work/prefix/$f" ] || fail "$f was not installed"
done
MANPATH=$work/prefix/share/man man -w tevAdminTool >/dev/null 2>&1 ||
  fail "man does not find tevAdminTool"

found=$(XDG_DATA_DIRS=$work/prefix/share bash -c "source $loader; __load_completion tevAdminTool &&
          complete -p tevAdminTool")
[ "$found" = "complete -F _tevAdminTool tevAdminTool" ] ||
  fail "bash-completion does not load the installed completion: '$found'"

((failed == 0)) || exit 1
echo "docs: ok"
