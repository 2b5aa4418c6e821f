#!/usr/bin/env bash
# Hostile-input checks: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, the test programs under Valgrind's memcheck,
# the network file fuzzer and the tool's two fuzz targets for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install clang libclang-rt-14-dev libgcc-12-dev valgrind libcli11-dev libfmt-dev nlohmann-json3-dev
jobs=$(nproc)
fuzz_seconds=${PLEXA_FUZZ_SECONDS:-180}
tool_fuzz_seconds=${PLEXA_TOOL_FUZZ_SECONDS:-90}

# A small RAM file system to fill up, where the machine lets us mount one.
small_fs=$PWD/build-asan/small-fs
mkdir -p "$small_fs"
if mount -t tmpfs -o size=256k plexa-small-fs "$small_fs" 2>/dev/null; then
  trap 'umount "$small_fs"' EXIT
  export PLEXA_SMALL_FS=$small_fs
else
  echo "hardening: no small file system mounted; its test is skipped"
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole test suite"
# Hosts that are not built here (the Python interpreter, a project built
# against the installed package) cannot load the sanitizer's runtime first,
# which it needs; they run in ./test.sh.
uninstrumented_hosts='^(package_install_and_consume|example_xor_python|python_pytest)$'
# Sibling calls stay calls, so that a leak's stack names the exported
# function that made it (see hardening.lsan.supp). Misaligned references are
# recoverable only so that hardening.ubsan.supp can name the host code that
# makes them; halt_on_error stops the test at any other.
sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fsanitize-recover=alignment"
sanitize="$sanitize -fno-omit-frame-pointer -fno-optimize-sibling-calls"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_C_FLAGS=$sanitize" "-DCMAKE_CXX_FLAGS=$sanitize" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
cmake --build build-asan --parallel "$jobs"
networks_kept="use_unaligned=1:suppressions=$PWD/.ci/hardening.lsan.supp:print_suppressions=0"
ubsan_options="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/.ci/hardening.ubsan.supp"
ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
LSAN_OPTIONS=$networks_kept \
UBSAN_OPTIONS=$ubsan_options \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --exclude-regex "$uninstrumented_hosts"

# Root reads and writes past every permission, so the permission cases skip
# themselves under root; run them once more as nobody, where nobody can
# reach the build.
as_nobody="setpriv --reuid=nobody --regid=nogroup --clear-groups"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && $as_nobody test -x build-asan/tests/plexa_tests; then
  echo "== The permission cases as nobody"
  for program_and_case in "plexa_tests NetworkFile.UnreadableFileIsRefused" \
                          "plexa_hardening_tests Hostile.SaveIntoAReadOnlyDirectoryKeepsThePreviousFile"; do
    read -r program case <<<"$program_and_case"
    LSAN_OPTIONS=$networks_kept UBSAN_OPTIONS=$ubsan_options TMPDIR=/tmp $as_nobody "build-asan/tests/$program" --gtest_filter="$case"
  done
else
  echo "hardening: the permission cases stay skipped (not root, or nobody cannot reach the build)"
fi

echo "== Valgrind memcheck: the test programs"
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Debug
cmake --build build-valgrind --parallel "$jobs" --target plexa_tests plexa_hardening_tests
# Valgrind runs x87 arithmetic at double precision and ignores the control
# word, so the host floating-point table cannot hold under it; the networks
# of 4096 units would take it most of an hour.
for program in plexa_tests plexa_hardening_tests; do
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --suppressions=.ci/hardening.valgrind.supp \
    "build-valgrind/tests/$program" --gtest_filter=-HostFloatingPointState.*:LargeNetworks.*
done

echo "== libFuzzer: LoadNet on hostile files for ${fuzz_seconds} s"
fuzz_sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPLEXA_BUILD_FUZZ=ON -DPLEXA_BUILD_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$fuzz_sanitize" "-DCMAKE_CXX_FLAGS=$fuzz_sanitize" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
cmake --build build-fuzz --parallel "$jobs" --target fuzz_network_file make_seeds fuzz_data_file fuzz_scaling_file
rm -rf build-fuzz/corpus build-fuzz/artifacts
mkdir -p build-fuzz/corpus build-fuzz/artifacts
LSAN_OPTIONS=$networks_kept build-fuzz/fuzz/make_seeds build-fuzz/corpus
cp tests/data/regression/* build-fuzz/corpus/
# The fuzzer releases every network it loads, so here any leak is a finding.
LSAN_OPTIONS=use_unaligned=1 build-fuzz/fuzz/fuzz_network_file -max_total_time="$fuzz_seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus

# The tool trains, cross-validates, tests and runs on hostile data sets, and
# reads hostile scaling files beside a trained network, in the process and
# on the library linked statically. Its standard output goes to /dev/null.
# The seeds: the tool's test files, and every 10th flower of iris and every
# 60th digit (so that each holds every class); the scaling files of the
# fixtures the scaling target trains on, and the tests' damaged ones.
echo "== libFuzzer: plexa train, cv, test and run on hostile data sets and scaling files, ${tool_fuzz_seconds} s each"
rm -rf build-fuzz/corpus-data build-fuzz/corpus-scaling build-fuzz/fixtures
mkdir -p build-fuzz/corpus-data build-fuzz/corpus-scaling build-fuzz/fixtures
cp tests/cli/data/*.csv tests/cli/data/*.data build-fuzz/corpus-data/
awk 'NR == 1 || NR % 10 == 2' examples/data/iris.csv >build-fuzz/corpus-data/iris-slice.csv
awk 'NR == 1 || NR % 60 == 2' examples/data/digits.csv >build-fuzz/corpus-data/digits-slice.csv
LSAN_OPTIONS=$networks_kept build-asan/tools/plexa train fuzz/fixtures/classes.csv --epochs 1 --quiet \
  --out build-fuzz/fixtures/classes.net
LSAN_OPTIONS=$networks_kept build-asan/tools/plexa train fuzz/fixtures/targets.csv --targets y --epochs 1 --quiet \
  --out build-fuzz/fixtures/targets.net
cp build-fuzz/fixtures/*.scale.json tests/cli/data/*.scale.json tests/cli/data/scaling/*.json build-fuzz/corpus-scaling/
for target_and_corpus in "fuzz_data_file corpus-data" "fuzz_scaling_file corpus-scaling"; do
  read -r target corpus <<<"$target_and_corpus"
  LSAN_OPTIONS=use_unaligned=1 build-fuzz/fuzz/$target -max_total_time="$tool_fuzz_seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/$corpus"
done
