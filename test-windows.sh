#!/usr/bin/env bash
# Cross-builds Plexa.dll and its tests for 32-bit Windows in build-win and
# runs them under Wine, with the network file compared against the Linux
# library's (built in build-linux-win-check). Needs the i686 MinGW-w64
# toolchain, Wine with wine32, and GoogleTest's sources (.ci/windows.sh
# installs them).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

# The Linux side of the network file comparison.
linux=build-linux-win-check
cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DPLEXA_BUILD_TESTS=OFF
cmake --build "$linux" --parallel "$jobs" --target plexa
cc -std=c99 -O2 -Wall -Wextra -Iinclude tests/windows/network_file_check.c -o "$linux/network_file_check" \
  -L"$linux/src" -lplexa -Wl,-rpath,"$root/$linux/src"

# Wine in a prefix of its own, quiet, and without the prompts to install
# Mono and Gecko, which no test needs.
export WINEPREFIX="$root/build-win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build-win
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i; wineserver -w; }

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPLEXA_LINUX_FILE_CHECK="$root/$linux/network_file_check"
cmake --build build-win --parallel "$jobs"

# Programs linked to Plexa.dll find it on Wine's search path.
WINEPATH=$(winepath -w "$root/build-win/src")
export WINEPATH
# Under Wine a test program now and then dies in its exit, after its tests
# have passed, when many run at once (about once in two hundred runs here):
# a failed test runs once more, so that only a failure that repeats counts.
status=0
ctest --test-dir build-win --output-on-failure --parallel "$jobs" --repeat until-pass:2 || status=$?
wineserver -w
exit "$status"
