#!/bin/bash
# The bash completion against the tool it completes: every command and every
# option that `vorb --help` and `vorb help COMMAND` list is offered, and
# stores are offered by name, without the suffixes of their files.
#   completion_test.sh VORB COMPLETION-SCRIPT
set -u
vorb=$1
source "$2"
fail=0

complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vorb 2>/dev/null
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1 got
  shift
  got=$(complete_words "$@")
  if [[ $got != "$want" ]]; then
    echo "completing '$*': got '$got', want '$want'"
    fail=1
  fi
}
offers() {
  local word=$1 got
  shift
  got=" $(complete_words "$@") "
  if [[ $got != *" $word "* ]]; then
    echo "completing '$*' does not offer $word: $got"
    fail=1
  fi
}

commands=$("$vorb" --help | sed -n '/^commands:/,/^$/s/^  \([a-z]*\) .*/\1/p')
[[ -n $commands ]] || { echo "no commands in vorb --help"; exit 1; }
for cmd in $commands; do
  offers "$cmd" vorb ""
  for opt in $("$vorb" help "$cmd" | sed -n 's/^ *\(-[a-z], \)\{0,1\}\(--[a-z-]*\).*/\2/p'); do
    offers "$opt" vorb "$cmd" --
  done
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch users.dir users.pag u2.pag notes.txt
mkdir sub
expect "u2 users" vorb get u
expect "u2 sub/ users" vorb list --hex ""
expect "cdb tsv tsv-raw" vorb dump --format ""
expect "notes.txt" vorb dump users n
expect "u2.pag" vorb dump users u
expect "u2.pag" vorb dump users.pag u
expect "cdb tsv tsv-raw" vorb load --format ""
expect "" vorb get users k
expect "stats" vorb help st
exit $fail
