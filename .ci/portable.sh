#!/usr/bin/env bash
# CI: the library with its own extended type in place of the x87 one, as
# on processors whose long double is another type, built and tested on x86:
# the worked examples, the files and the differential test of the AVX2 and
# portable kernels against this reference must all hold with the same bits.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DPLEXA_PORTABLE_MODEL=ON -DPLEXA_BUILD_TOOLS=OFF
cmake --build build-portable --parallel "$(nproc)"
ctest --test-dir build-portable --output-on-failure --parallel "$(nproc)"
