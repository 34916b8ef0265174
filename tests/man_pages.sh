#!/usr/bin/env bash
# The manual pages and the shell completions against the programs themselves: each page
# renders with man -l and groff finds nothing to warn about, and the page and the bash
# completion name the same options as the program's --help (for zelvo-analytics, its --help
# and every command's) and every command it lists; each program tells its --version. A program this build lacks (the collector without libnats) is skipped.
#   tests/man_pages.sh BIN_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: tests/man_pages.sh BIN_DIR}
man_dir=$root/packaging/man
bash_completion=$root/packaging/completions/zelvo-analytics.bash
command -v man >/dev/null || { echo "man is missing (scripts/deps native installs man-db)"; exit 77; }

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# The long options in a text, one a line, sorted.
options_in() { grep -oE -- '--[a-z][a-z-]*[a-z]' | sort -u; }
# Compares two option lists: what the first has and the second lacks, and the reverse.
same_options() {
  local what=$1 a=$2 b=$3 missing extra
  missing=$(comm -23 <(echo "$a") <(echo "$b") | tr '\n' ' ')
  extra=$(comm -13 <(echo "$a") <(echo "$b") | tr '\n' ' ')
  [ -z "$missing" ] || fail "$what lacks options of --help: $missing"
  [ -z "$extra" ] || fail "$what names options --help does not: $extra"
}
# The bash completion's function for a program, as text.
completion_of() {
  local function=_${1//-/_}
  sed -n "/^$function() {/,/^}/p" "$bash_completion"
}

checked=0
for page in "$man_dir"/*.[18]; do
  name=$(basename "$page")
  program=${name%.*}
  rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null) && [ -n "$rendered" ] ||
    fail "man -l $name does not render"
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $name: $warnings"
  [ -x "$bin/$program" ] || { echo "skipped $program: not built here"; continue; }
  help=$("$bin/$program" --help)
  version=$("$bin/$program" --version)
  [[ $version == *"$program "[0-9]* ]] || fail "$program --version says: $version"
  if [ "$program" = zelvo-analytics ]; then
    # Every command's help too; the commands as the main help lists them.
    commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z]\+\( [a-z]\+\)\?\)  .*/\1/p')
    [ -n "$commands" ] || fail "no commands found in zelvo-analytics --help"
    words=$(completion_of "$program" | sed -n 's/^ *local commands="\(.*\)"$/\1/p')
    while read -r command; do
      # shellcheck disable=SC2086  # "consent get" is two words
      help+=$'\n'$("$bin/$program" $command --help)
      grep -qF -- "$command" <<<"$rendered" || fail "the page $name lacks the command '$command'"
      grep -qw -- "${command%% *}" <<<"$words" || fail "the bash completion lacks the command '$command'"
    done <<<"$commands"
  fi
  want=$(options_in <<<"$help")
  same_options "the page $name" "$want" "$(options_in <<<"$rendered")"
  same_options "the bash completion of $program" "$want" "$(completion_of "$program" | options_in)"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "no page was checked against its program"

if command -v zsh >/dev/null; then
  zsh -n "$root/packaging/completions/_zelvo-analytics" || fail "the zsh completion does not parse"
fi
bash -n "$bash_completion" || fail "the bash completion does not parse"

if [ "$failures" -ne 0 ]; then
  echo "man_pages: $failures failure(s)"
  exit 1
fi
echo "man_pages: $checked pages agree with their programs"
