#!/usr/bin/env bash
# CI: installs the i686 Linux cross compiler when it is missing, then builds
# libplexa.so and its tests for 32-bit x86 Linux in build-i686 and runs them
# natively (./test-i686.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install cmake make g++-i686-linux-gnu googletest

./test-i686.sh
