#!/usr/bin/env bash
# CI: the benchmark against FANN builds and runs briefly as a smoke test (it
# checks that the fast and the reference paths leave the same bytes; no time
# is asserted), and the differential test of the fast kernels runs with its
# CI budget of weight steps.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install cmake g++ make libgtest-dev libbenchmark-dev libfann-dev

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLEXA_BUILD_BENCH=ON
cmake --build build-bench --parallel "$(nproc)" --target plexa_bench differential_test
build-bench/bench/plexa_bench --benchmark_min_time=0.01 --benchmark_filter='2-4-1|16-32-8|64-128-64'
PLEXA_DIFFERENTIAL_WEIGHT_STEPS=200000000 build-bench/tests/differential_test
