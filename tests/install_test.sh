#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout, then builds a small project
# against the installed package twice, through find_package and through pkg-config, and runs
# both builds.
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/lexer share/man/man1/lexer.1 include/lexer/token/token.h \
         include/lexer/scanner/scanner.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
ls "$prefix"/lib*/liblexscan.a "$prefix"/lib*/cmake/lexer/lexerConfig.cmake \
   "$prefix"/lib*/pkgconfig/lexer.pc > /dev/null
# Only the interface is installed.
extra=$(cd "$prefix/include/lexer" && find . -type f | sort | tr '\n' ' ')
[ "$extra" = "./scanner/scanner.h ./token/token.h " ] || { echo "headers: $extra"; exit 1; }

cmake -S "$source/tests/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/consumer" > /dev/null
pc=$(dirname "$prefix"/lib*/pkgconfig/lexer.pc)
# shellcheck disable=SC2046
c++ -o "$prefix/consumer-pc" "$source/tests/consumer/main.cpp" \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs lexer)

want=$'printkw\nvar(x)\nsc\nsconst("s")\nerr(12a)'
for consumer in "$prefix/consumer/consumer" "$prefix/consumer-pc"; do
  "$consumer" check
  got=$(printf 'print x; "s" 12ab' | "$consumer")
  if [ "$got" != "$want" ]; then
    echo "$consumer printed:"; echo "$got"; echo "expected:"; echo "$want"; exit 1
  fi
done
got=$(printf 'int x;\nx = x;\n' | "$prefix/bin/lexer")
[ "$got" = $'Token counts:\nvar:3\neqop:1\nintkw:1\nsc:2\nLexemes that appear more than once:\nx (3 times)' ] \
  || { echo "installed lexer printed: $got"; exit 1; }
echo "install and consumer (find_package and pkg-config): ok"
