#!/usr/bin/env bash
# CI: installs the i686 and x86-64 MinGW-w64 toolchains and Wine when they
# are missing, then builds the 32-bit Plexa.dll in build-win and the 64-bit
# one in build-win64 and runs the Windows tests of each under Wine
# (./test-windows.sh, whose header says which directory holds what).
set -euo pipefail
cd "$(dirname "$0")/.."

dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
.ci/install g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 \
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 googletest libgtest-dev wine wine32:i386 wine64

./test-windows.sh
