#!/usr/bin/env bash
# Runs one end-to-end case: the program in the case's folder, with the arguments in `args`
# (one a line), standard input from `stdin` (empty if absent). Standard output must equal
# `expected` byte for byte, the exit status must equal `status` (0 if absent), and standard
# error must equal `stderr` (empty if absent).
set -u
lexer=$1
dir=$2
cd "$dir" || exit 2
args=()
if [ -f args ]; then
  while IFS= read -r line || [ -n "$line" ]; do args+=("$line"); done < args
fi
input=/dev/null
[ -f stdin ] && input=stdin
want_status=0
[ -f status ] && want_status=$(cat status)
got=$(mktemp) err=$(mktemp)
trap 'rm -f "$got" "$err"' EXIT
"$lexer" "${args[@]}" < "$input" > "$got" 2> "$err"
status=$?
failed=0
if ! cmp -s "$got" expected; then
  failed=1
  line=$(cmp "$got" expected 2>&1 | sed -n 's/.* line \([0-9]*\).*/\1/p')
  if [ -z "$line" ]; then
    echo "output differs in length: got $(wc -c < "$got") bytes, expected $(wc -c < expected)"
    line=$(( $(wc -l < expected) + 1 ))
  fi
  echo "first differing line $line:"
  echo "  got:      $(sed -n "${line}p" "$got" | cat -v)"
  echo "  expected: $(sed -n "${line}p" expected | cat -v)"
fi
if [ "$status" != "$want_status" ]; then
  failed=1
  echo "exit status $status, expected $want_status"
fi
want_err=/dev/null
[ -f stderr ] && want_err=stderr
if ! cmp -s "$err" "$want_err"; then
  failed=1
  echo "standard error: $(cat -v "$err")"
  echo "expected:       $(cat -v "$want_err")"
fi
exit $failed
