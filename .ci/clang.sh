#!/usr/bin/env bash
# CI: the library and its tests built with clang in place of GCC. Which NaN
# a formula gives, and every other bit, must not depend on the compiler.
# The Python package is left to the GCC build of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install clang cmake make libgtest-dev
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release
cmake --build build-clang --parallel "$(nproc)"
ctest --test-dir build-clang --output-on-failure --parallel "$(nproc)"
