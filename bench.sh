#!/usr/bin/env bash
# Builds the benchmark and prints Plexa's training and evaluation speed
# against FANN 2.2 and against Plexa's portable kernel and reference
# arithmetic, one table, with the ratios Plexa / FANN and portable /
# reference per row. Needs libfann-dev and libbenchmark-dev.
# Extra arguments go to Google Benchmark (e.g. --benchmark_filter=train).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLEXA_BUILD_BENCH=ON -DPLEXA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --parallel "$(nproc)" --target plexa_bench >/dev/null
# Each row five times, in random order, so that a busy spell of the machine
# spreads over all rows; the table gives the medians.
exec build-bench/bench/plexa_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 "$@"
