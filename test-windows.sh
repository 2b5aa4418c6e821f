#!/usr/bin/env bash
# Cross-builds Plexa.dll and its tests for 32-bit and for 64-bit Windows and
# runs them under Wine, each with the cross-platform check's files compared
# against the Linux build's. Needs the i686 and x86-64 MinGW-w64 toolchains,
# Wine with wine32 and wine64, GoogleTest's sources and, for the Linux side,
# GoogleTest itself (.ci/windows.sh installs them).
#
# Usage: ./test-windows.sh [32|64]   (both when no argument is given)
#
# Where everything goes:
#   build-win/               the 32-bit build: build-win/src/Plexa.dll, the tests,
#                            and its 32-bit Wine prefix in build-win/wine-prefix
#   build-win64/             the 64-bit build: build-win64/src/Plexa.dll, the tests,
#                            and its 64-bit Wine prefix in build-win64/wine-prefix
#   build-linux-win-check/   the Linux side of the comparison: its cross_check
#                            in build-linux-win-check/tests/cross_platform
# Each build's compared files are in BUILD/tests/cross_platform/runs.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

# Without an argument, each width in turn, so that both are tested whatever
# the first one gives.
if [ $# -eq 0 ]; then
  status=0
  "$root/test-windows.sh" 32 || status=1
  "$root/test-windows.sh" 64 || status=1
  exit "$status"
fi
case ${1-} in
  32) build=build-win toolchain=cmake/toolchain-mingw-i686.cmake arch=win32 ;;
  64) build=build-win64 toolchain=cmake/toolchain-mingw-x86_64.cmake arch=win64 ;;
  *) echo "usage: $0 [32|64]" >&2; exit 2 ;;
esac

# The Linux side of the comparison.
linux=build-linux-win-check
cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DPLEXA_BUILD_TESTS=ON -DPLEXA_BUILD_TOOLS=OFF
cmake --build "$linux" --parallel "$jobs" --target cross_check

# Wine in a prefix of its own, of the DLL's width, quiet, and without the
# prompts to install Mono and Gecko, which no test needs.
export WINEPREFIX="$root/$build/wine-prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$build"
if ! grep -qx "#arch=$arch" "$WINEPREFIX/system.reg" 2>/dev/null; then
  rm -rf "$WINEPREFIX"
  wineboot -i
  wineserver -w
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DPLEXA_HOST_CROSS_CHECK="$root/$linux/tests/cross_platform/cross_check"
cmake --build "$build" --parallel "$jobs"

# Programs linked to Plexa.dll find it on Wine's search path.
WINEPATH=$(winepath -w "$root/$build/src")
export WINEPATH
# Under Wine a test program now and then dies in its exit, after its tests
# have passed, when many run at once (about once in two hundred runs here):
# a failed test runs once more, so that only a failure that repeats counts.
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --repeat until-pass:2 || status=$?
wineserver -w
exit "$status"
