#!/usr/bin/env bash
# Builds plexa (in build/, configured as ./test.sh does) and runs its demo:
# a network learns the iris flowers, with its progress, error curve and
# accuracy. Arguments go to plexa demo (plexa demo --help lists them).
set -euo pipefail
cd "$(dirname "$0")"

missing=()
for header in /usr/include/CLI/CLI.hpp /usr/include/fmt/format.h /usr/include/nlohmann/json.hpp; do
  [ -e "$header" ] || missing+=("$header")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "plexa needs CLI11, fmt and nlohmann-json; on Debian, as root: .ci/install libcli11-dev libfmt-dev nlohmann-json3-dev" >&2
  exit 1
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target plexa-cli >/dev/null
exec build/tools/plexa demo "$@"
