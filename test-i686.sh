#!/usr/bin/env bash
# Cross-builds libplexa.so and its tests for 32-bit x86 Linux with Debian's
# i686 cross compiler (cmake/toolchain-i686-linux.cmake) and runs the whole
# suite natively, through the cross toolchain's own loader and libraries.
# The plexa tool is left out: its libraries have no i686 build here.
#
# Where everything goes:
#   build-i686/              the build: build-i686/src/libplexa.so.1, the test
#                            programs in build-i686/tests/
#
# The differential test runs with its default budget; the full length is
#   PLEXA_DIFFERENTIAL_WEIGHT_STEPS=200000000 ./test-i686.sh
# Needs g++-i686-linux-gnu and GoogleTest's sources (.ci/i686.sh installs them).
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-linux.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPLEXA_BUILD_TOOLS=OFF
cmake --build build-i686 --parallel "$jobs"
ctest --test-dir build-i686 --output-on-failure --parallel "$jobs"
