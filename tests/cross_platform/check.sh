#!/usr/bin/env bash
# The cross-platform check: runs cross_check for each platform given, with
# every kernel that its program lists, then compares every file they wrote.
# Each run trains the set and writes it (RUN/written), then loads the files
# of the run before it (the first run those of the last) and writes them
# again with their outputs (RUN/read); compare.sh then wants every file the
# same bytes as the first run's.
#
# Usage: check.sh OUT LABEL=COMMAND...
# COMMAND is the words of a command that runs cross_check (an emulator
# first, options after), split at spaces. OUT is emptied first; the runs are
# OUT/LABEL/KERNEL, written with relative paths from OUT, so that a Windows
# program under Wine reads them as they are.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: check.sh OUT LABEL=COMMAND..." >&2; exit 1; }
out=$1
shift
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1

runs=() commands=() status=0
for platform in "$@"; do
  label=${platform%%=*} command=${platform#*=}
  kernels=$($command kernels | tr -d '\r') || { echo "$label: cross_check does not run" >&2; status=1; continue; }
  for kernel in $kernels; do
    runs+=("$label/$kernel")
    commands+=("$command --kernel $kernel")
  done
done
[ ${#runs[@]} -gt 0 ] || exit 1

for i in "${!runs[@]}"; do
  mkdir -p "${runs[i]}/written" "${runs[i]}/read"
  ${commands[i]} write "${runs[i]}/written" || { echo "${runs[i]}: write failed" >&2; status=1; }
done
for i in "${!runs[@]}"; do
  before=${runs[(i + ${#runs[@]} - 1) % ${#runs[@]}]}
  ${commands[i]} load "$before/written" "${runs[i]}/read" || { echo "${runs[i]}: load of $before failed" >&2; status=1; }
done

"$here/compare.sh" "${runs[@]}" || status=1
exit "$status"
