#!/usr/bin/env bash
# CI: the library and its tests cross-built for 64-bit Arm Linux with Debian's
# g++-aarch64-linux-gnu (cmake/toolchain-aarch64-linux.cmake), GoogleTest
# built from its Debian sources on the way, and every test run by CTest under
# qemu-aarch64. Installs what is missing first.
#
# The aarch64 build is always build-aarch64/ at the top of the tree: the
# library is build-aarch64/src/libplexa.so, the test programs are in
# build-aarch64/tests/. A program there runs on x86 as
#   qemu-aarch64 -cpu max -L /usr/aarch64-linux-gnu build-aarch64/tests/plexa_tests
# The plexa tool is left out: its CLI11, fmt and nlohmann-json are installed
# for the build machine, not for arm64.
#
# Under qemu the loops that the environment sizes keep their defaults, a few
# seconds each (most of them compare against the x87 or the AVX2 kernel and
# skip themselves here). At full length, about 20 s and 6 minutes:
#   PLEXA_DIFFERENTIAL_WEIGHT_STEPS=200000000 ctest --test-dir build-aarch64 -R Differential
#   PLEXA_EXTENDED_OPERANDS=1000000000 ctest --test-dir build-aarch64 -R Extended
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install cmake make g++-aarch64-linux-gnu qemu-user googletest
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPLEXA_BUILD_TOOLS=OFF
cmake --build build-aarch64 --parallel "$(nproc)"
ctest --test-dir build-aarch64 --output-on-failure --parallel "$(nproc)"
