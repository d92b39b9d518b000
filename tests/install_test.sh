#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the layout, the package's version and
# that the static library defines nothing global but the interface; builds a small project
# against the installed package through find_package (C++20) and through pkg-config (C++20 and
# C++17), and through both under AddressSanitizer, and runs each; links the static library
# into a shared object; builds and installs the library again as a shared one (its soname and
# exports) and runs a consumer against that; then builds and runs the example parser against
# the package.
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/static
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/lexer share/man/man1/lexer.1 share/man/man3/lexer.3 include/lexer/token.h \
         include/lexer/scanner.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
ls "$prefix"/lib*/liblexscan.a "$prefix"/lib*/cmake/lexer/lexerConfig.cmake \
   "$prefix"/lib*/pkgconfig/lexer.pc > /dev/null
# Only the interface is installed.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./lexer/scanner.h ./lexer/token.h " ] || { echo "headers: $headers"; exit 1; }
# The version of the package is the major version of the library's soname.
grep -q '^Version: 2\.' "$prefix"/lib*/pkgconfig/lexer.pc \
  || { echo "pkg-config version:"; grep Version "$prefix"/lib*/pkgconfig/lexer.pc; exit 1; }
grep -q 'set(PACKAGE_VERSION "2\.' "$prefix"/lib*/cmake/lexer/lexerConfigVersion.cmake \
  || { echo "the CMake package is not version 2"; exit 1; }

# The symbols a program can link against, demangled, $1 the library and the rest nm's options:
# each must be the interface's, in its versioned namespace, or the compiler's references to
# the unwinder's personality and to type information (DW.ref), which every C++ object has.
beyond_interface() {
  nm -C --defined-only "${@:2}" "$1" | awk 'NF >= 3 { $1 = ""; $2 = ""; print }' | sed 's/^ *//' \
    | grep -v -E '^lexer::v2::(Scanner::|getToken|isDelimiter|describe|tokenName|operator<<)' \
    | grep -v -E '^DW\.ref\.' || true
}
exported=$(beyond_interface "$(ls "$prefix"/lib*/liblexscan.a)" -g)
[ -z "$exported" ] || { echo "global in the static library beyond the interface:"; echo "$exported"; exit 1; }

pc_flags() {  # the package's flags from the prefix $1
  PKG_CONFIG_PATH=$(dirname "$1"/lib*/pkgconfig/lexer.pc) pkg-config "${@:2}" lexer
}
# Its flags name the include directory and nothing else: no language standard.
read -r cflags <<< "$(pc_flags "$prefix" --cflags)"
[ "${cflags#-I}" != "$cflags" ] && [ "$(cd "${cflags#-I}" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] \
  || { echo "pkg-config flags: $cflags"; exit 1; }

want=$'printkw\nvar(x)\nsc\nsconst("s")\nerr(12a)'
run_consumer() {  # checks the built consumer $1 and the tokens it lists
  "$1" check
  got=$(printf 'print x; "s" 12ab' | "$1")
  if [ "$got" != "$want" ]; then
    echo "$1 printed:"; echo "$got"; echo "expected:"; echo "$want"; exit 1
  fi
}
consumer=$source/tests/consumer

cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/cmake-consumer" > /dev/null
run_consumer "$work/cmake-consumer/consumer"
# The standard asked for first: flags from the package that named one would override it.
# shellcheck disable=SC2046
c++ -std=c++20 -DCONSUMER_WANTS_CXX20 -o "$work/pc20" "$consumer/main.cpp" \
    $(pc_flags "$prefix" --cflags --libs)
run_consumer "$work/pc20"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc17" "$consumer/main.cpp" $(pc_flags "$prefix" --cflags --libs)
run_consumer "$work/pc17"
# Under AddressSanitizer and UndefinedBehaviorSanitizer, through both: a lexeme read after its
# text or its scanner is gone would stop the consumer.
sanitize=-fsanitize=address,undefined
# shellcheck disable=SC2046
c++ -std=c++17 $sanitize -fno-sanitize-recover=all -o "$work/pc17-asan" "$consumer/main.cpp" \
    $(pc_flags "$prefix" --cflags --libs)
run_consumer "$work/pc17-asan"
cmake -S "$consumer" -B "$work/cmake-consumer-asan" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$sanitize -fno-sanitize-recover=all" > /dev/null
cmake --build "$work/cmake-consumer-asan" > /dev/null
run_consumer "$work/cmake-consumer-asan/consumer"

# shellcheck disable=SC2046
c++ -shared -fPIC -Wl,-z,defs -o "$work/libplugin.so" "$consumer/plugin.cpp" \
    $(pc_flags "$prefix" --cflags --libs)
c++ -o "$work/plugin-user" "$consumer/plugin_user.cpp" -L"$work" -lplugin
[ "$(LD_LIBRARY_PATH=$work "$work/plugin-user" 'int x; x = 1;')" = 7 ] \
  || { echo "the plugin did not count 7 tokens"; exit 1; }

shared=$work/shared
cmake -S "$source" -B "$work/shared-build" -DBUILD_SHARED_LIBS=ON -DLEXER_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/shared-build" -j "$(nproc)" > /dev/null
cmake --install "$work/shared-build" --prefix "$shared" > /dev/null
so=$(ls "$shared"/lib*/liblexscan.so)
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = liblexscan.so.2 ] || { echo "soname: $soname"; exit 1; }
# Only the interface is exported: every defined symbol is one of its functions.
exported=$(beyond_interface "$so" -D)
[ -z "$exported" ] || { echo "exported beyond the interface:"; echo "$exported"; exit 1; }
cmake -S "$consumer" -B "$work/shared-consumer" -DCMAKE_PREFIX_PATH="$shared" > /dev/null
cmake --build "$work/shared-consumer" > /dev/null
ldd "$work/shared-consumer/consumer" | grep -q "liblexscan.so.2 => $shared" \
  || { echo "the consumer does not use the shared library"; exit 1; }
run_consumer "$work/shared-consumer/consumer"

got=$(printf 'int x;\nx = x;\n' | "$prefix/bin/lexer")
[ "$got" = $'Token counts:\nvar:3\neqop:1\nintkw:1\nsc:2\nLexemes that appear more than once:\nx (3 times)' ] \
  || { echo "installed lexer printed: $got"; exit 1; }

"$source/tests/parser_test.sh" "$prefix" "$source"
echo "install, consumers (find_package, pkg-config, shared object, shared library), parser: ok"
