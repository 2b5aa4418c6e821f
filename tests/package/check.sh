#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks the shared library's SONAME
# links, and builds and runs a consumer against the installed tree twice:
# through find_package(Plexa) and through pkg-config.
# Usage: check.sh BUILD_DIR WORK_DIR LIBDIR C_COMPILER VERSION
set -euo pipefail
build=$1 work=$2 libdir=$3 cc=$4 version=$5
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

lib=$prefix/$libdir
[ "$(readlink "$lib/libplexa.so")" = "libplexa.so.$major" ] ||
  { echo "libplexa.so does not point to libplexa.so.$major"; exit 1; }
[ "$(readlink "$lib/libplexa.so.$major")" = "libplexa.so.$version" ] ||
  { echo "libplexa.so.$major does not point to libplexa.so.$version"; exit 1; }
soname=$(readelf -d "$lib/libplexa.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libplexa.so.$major" ] || { echo "SONAME is '$soname', expected libplexa.so.$major"; exit 1; }
[ -f "$prefix/include/plexa.h" ] || { echo "plexa.h is not installed"; exit 1; }

# A consumer that linked to the build tree instead would prove nothing.
uses_installed_library() {
  local found
  found=$(ldd "$1" | sed -n "s/^\s*libplexa\.so\.$major => \(.*\) (0x.*/\1/p")
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$lib/libplexa.so.$major")" ] ||
    { echo "$1 does not use $lib/libplexa.so.$major:"; ldd "$1"; exit 1; }
}

echo "== CMake: find_package(Plexa)"
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_BUILD_RPATH="$lib" -DPLEXA_EXPECTED_VERSION="$version" >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
uses_installed_library "$work/cmake/consumer"
"$work/cmake/consumer"

echo "== pkg-config plexa"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion plexa)" = "$version" ] || { echo "pkg-config gives version $(pkg-config --modversion plexa)"; exit 1; }
# shellcheck disable=SC2046
"$cc" "$here/consumer/consumer.c" $(pkg-config --cflags --libs plexa) \
  -Wl,-rpath,"$(pkg-config --variable=libdir plexa)" -o "$work/pkg-config-consumer"
uses_installed_library "$work/pkg-config-consumer"
"$work/pkg-config-consumer"
