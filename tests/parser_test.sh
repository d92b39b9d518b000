#!/usr/bin/env bash
# Builds examples/parser against an installed package and runs it on every
# examples/parser/tests/*.lang, once with the file named and once on standard input. What it
# writes to standard output and standard error is compared with NAME.out and NAME.err (no
# file: nothing expected), and its exit status with 1 if NAME.err exists, else 0. Then runs it
# on a directory, as a file and as standard input, and on a missing file, and on a
# pseudo-terminal, where each tree must come out before the next line is typed.
#
#   tests/parser_test.sh PREFIX SOURCE_DIR
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX SOURCE_DIR" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cases=$source/examples/parser/tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$source/examples/parser" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" &&
       cmake --build "$work/build"; } > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "parser: the build against $prefix failed"
  exit 1
fi
parser=$work/build/parser

# Prints the first line where the output `got` differs from the expected `want`.
first_difference() {
  awk -v want="$1" -v got="$2" 'BEGIN {
    for (n = 1; ; n++) {
      a = (getline x < want) > 0
      b = (getline y < got) > 0
      if (!a && !b) { print "  the last line end differs"; exit }
      if (!a) x = "(nothing)"
      if (!b) y = "(nothing)"
      if (!a || !b || x != y) {
        printf "  line %d\n  expected: %s\n  got:      %s\n", n, x, y
        exit
      }
    }
  }'
}

failed=0
# check WHAT EXPECTED ACTUAL
check() {
  if ! cmp -s "$2" "$3"; then
    echo "$1 differs:"
    first_difference "$2" "$3"
    failed=1
  fi
}

count=0
for lang in "$cases"/*.lang; do
  name=$(basename "$lang" .lang)
  want_out=$work/empty
  want_err=$work/empty
  : > "$work/empty"
  [ -f "$cases/$name.out" ] && want_out=$cases/$name.out
  want_status=0
  if [ -f "$cases/$name.err" ]; then
    want_err=$cases/$name.err
    want_status=1
  fi
  # The file named, as it would be from its own directory; then standard input, whose
  # messages say <stdin> instead.
  sed "s/^$name\\.lang:/<stdin>:/" "$want_err" > "$work/$name.stdin.err"
  for how in file stdin; do
    status=0
    if [ "$how" = file ]; then
      (cd "$cases" && "$parser" "$name.lang") > "$work/out" 2> "$work/err" || status=$?
      err=$want_err
    else
      "$parser" < "$lang" > "$work/out" 2> "$work/err" || status=$?
      err=$work/$name.stdin.err
    fi
    check "$name.lang ($how): standard output" "$want_out" "$work/out"
    check "$name.lang ($how): standard error" "$err" "$work/err"
    if [ "$status" -ne "$want_status" ]; then
      echo "$name.lang ($how): exit status $status, expected $want_status"
      failed=1
    fi
  done
  count=$((count + 1))
done

# Inputs that cannot be read: a message with the reason, status 1, nothing printed.
mkdir "$work/dir"
: > "$work/empty"
# check_failure WHAT EXPECTED-STDERR PARSER-ARGUMENTS... (standard input from the last, if "<")
check_failure() {
  what=$1
  printf '%s\n' "$2" > "$work/want.err"
  shift 2
  status=0
  if [ "$1" = "<" ]; then
    "$parser" < "$2" > "$work/out" 2> "$work/err" || status=$?
  else
    "$parser" "$@" > "$work/out" 2> "$work/err" || status=$?
  fi
  check "$what: standard output" "$work/empty" "$work/out"
  check "$what: standard error" "$work/want.err" "$work/err"
  [ "$status" -eq 1 ] || { echo "$what: exit status $status, expected 1"; failed=1; }
}
check_failure "a directory" "parser: cannot read $work/dir: Is a directory" "$work/dir"
check_failure "a directory as standard input" "parser: cannot read <stdin>: Is a directory" "<" "$work/dir"
check_failure "a missing file" "parser: cannot open $work/missing.lang: No such file or directory" \
  "$work/missing.lang"

# On a terminal each tree comes out as soon as its statement's semicolon is typed, before the
# next line is: a parser that waited for the token after the semicolon, or did not flush,
# would print nothing until the end of the input.
if ! python3 - "$parser" <<'PYTHON'
import os, pty, select, subprocess, sys, termios, time

master, slave = pty.openpty()
attributes = termios.tcgetattr(slave)
attributes[3] &= ~termios.ECHO
termios.tcsetattr(slave, termios.TCSANOW, attributes)
p = subprocess.Popen([sys.argv[1]], stdin=slave, stdout=slave, stderr=slave)
os.close(slave)

def read_until(want, seconds=10):
    got = b""
    deadline = time.monotonic() + seconds
    while want not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            sys.exit("waited for %r, got %r" % (want, got))
        try:
            got += os.read(master, 1024)
        except OSError:
            sys.exit("the parser ended before printing %r, got %r" % (want, got))
    return got

try:
    os.write(master, b"int x;\n")
    read_until(b"(int x)\r\n")
    os.write(master, b"x = 1 +\n")
    os.write(master, b"2 * x; print x;\n")
    read_until(b"(print x)\r\n")
    os.write(master, b"\x04")
    status = p.wait(timeout=10)
    if status != 0:
        sys.exit("exit status %d" % status)
finally:
    if p.poll() is None:
        p.kill()
        p.wait()
    os.close(master)
PYTHON
then
  echo "the parser on a terminal failed"
  failed=1
fi

[ "$failed" -eq 0 ] || exit 1
[ "$count" -gt 0 ] || { echo "no test programs in $cases"; exit 1; }
echo "parser on $count programs, from files and from standard input, on unreadable inputs and on a terminal: ok"
