#!/usr/bin/env bash
# CI: installs the i686 MinGW-w64 toolchain and Wine when they are missing,
# then builds Plexa.dll and runs the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
.ci/install g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386

./test-windows.sh
