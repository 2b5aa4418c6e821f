#!/usr/bin/env bash
# CI: the library and its tests cross-built for IBM Z Linux (s390x, a
# big-endian machine whose long double is IEEE quad) with Debian's
# g++-s390x-linux-gnu (cmake/toolchain-s390x-linux.cmake), GoogleTest built
# from its Debian sources on the way, and every test run by CTest under
# qemu-s390x. Installs what is missing first.
#
# The s390x build is always build-s390x/ at the top of the tree: the library
# is build-s390x/src/libplexa.so, the test programs are in build-s390x/tests/.
# A program there runs on x86 as
#   qemu-s390x -cpu max -L /usr/s390x-linux-gnu build-s390x/tests/plexa_tests
# The plexa tool is left out: its CLI11, fmt and nlohmann-json are installed
# for the build machine, not for s390x.
#
# Under qemu the loops that the environment sizes keep their defaults, a few
# seconds each (most of them compare against the x87 or the AVX2 kernel and
# skip themselves here). At full length, about 2 and 6 minutes on 15 cores:
#   PLEXA_DIFFERENTIAL_WEIGHT_STEPS=200000000 ctest --test-dir build-s390x -R Differential
#   PLEXA_EXTENDED_OPERANDS=1000000000 ctest --test-dir build-s390x -R Extended
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install cmake make g++-s390x-linux-gnu qemu-user googletest
cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x-linux.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPLEXA_BUILD_TOOLS=OFF
cmake --build build-s390x --parallel "$(nproc)"
ctest --test-dir build-s390x --output-on-failure --parallel "$(nproc)"
