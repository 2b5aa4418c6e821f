#!/usr/bin/env bash
# Builds a project that adds Plexa's sources with add_subdirectory (its
# configure step checks Plexa's targets, tests and the build type), runs its
# program linked to the library, and checks that installing the project
# installs nothing of Plexa's.
# Usage: check.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1 work=$2 cc=$3 cxx=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

cmake -S "$here/parent" -B "$work/build" -DPLEXA_SOURCE_DIR="$source" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log"
cmake --build "$work/build" >>"$work/cmake.log"
# The archive exists for Plexa's own tests; a parent builds the library alone.
[ ! -e "$work/build/plexa/src/libplexa_internal.a" ] || { echo "the parent's build made libplexa_internal.a"; exit 1; }
(cd "$work" && "$work/build/consumer")

cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
[ ! -e "$work/prefix" ] || { echo "installing the parent installs Plexa's files:"; find "$work/prefix"; exit 1; }
