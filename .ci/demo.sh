#!/usr/bin/env bash
# The README's demo command on this clone: it must train and print an accuracy.
set -euo pipefail
cd "$(dirname "$0")/.."
./demo.sh | tee build/demo.txt
grep -Eq '^validation error [0-9.]+, validation accuracy [0-9.]+%' build/demo.txt
