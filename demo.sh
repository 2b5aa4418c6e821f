#!/usr/bin/env bash
# Installs what is missing, builds plexa (in build/, configured as ./test.sh does) and runs its demo:
# a network learns the iris flowers, with its progress, error curve and
# accuracy. Arguments go to plexa demo (plexa demo --help lists them).
set -euo pipefail
cd "$(dirname "$0")"

.ci/install cmake g++ make libcli11-dev libfmt-dev nlohmann-json3-dev

[ -x build/tools/plexa ] || echo "demo.sh: building plexa in build/ first (a minute or two, once)..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target plexa-cli >/dev/null
exec build/tools/plexa demo "$@"
