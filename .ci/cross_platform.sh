#!/usr/bin/env bash
# CI: the cross-platform check (docs/cross-platform.md). Every build trains the
# same set of networks with each of its kernels, on x86, AArch64 and s390x
# again under a hostile floating-point state, loads another run's files, and
# every file must be the same bytes as the first run's. Runs after ./test.sh
# and the platform scripts, whose builds it uses (build/, build-clang/,
# build-portable/, build-i686/, build-win/, build-win64/, build-aarch64/,
# build-s390x/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$jobs" --target cross_check

# A platform: its label, its build, and what its command needs around it (the
# Wine prefix of a Windows build). The command, its emulator first, is the
# one its build wrote in tests/cross_platform/cross_check.command.
runs=()
platform() {
  local label=$1 build=$2
  shift 2
  local command_file=$build/tests/cross_platform/cross_check.command
  [ -f "$command_file" ] || { echo "cross_platform: no $command_file: build $build first" >&2; exit 1; }
  local command
  command="$* $(cat "$command_file")"
  runs+=("$label=$command")
  case $label in
  x86* | i686* | win* | aarch64* | s390x*) runs+=("$label-hostile-fp=$command --hostile-fp") ;;
  esac
}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
platform x86-64-gcc build
platform x86-64-clang build-clang
platform x86-64-portable-type build-portable
platform i686-linux build-i686
platform win32 build-win env WINEPREFIX="$root/build-win/wine-prefix" WINEARCH=win32
platform win64 build-win64 env WINEPREFIX="$root/build-win64/wine-prefix" WINEARCH=win64
platform aarch64-linux build-aarch64
platform s390x-linux build-s390x

tests/cross_platform/check.sh build-cross-platform "${runs[@]}"
