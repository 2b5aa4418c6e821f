#!/usr/bin/env bash
# Compares the files of cross_check runs, byte for byte, with the first
# run's: prints a table of network by run (same, DIFF where the run's own
# files differ, read where only the files it loaded and wrote again do) and
# fails on any difference.
# Usage: compare.sh RUN...
# Each RUN is a directory holding written/ (the set trained there) and
# read/ (files of another run loaded and written again), each with NAME.net
# and NAME.out per network. A file missing from a run, or a network that the
# first run lacks, counts as a difference. The runs may come from different
# machines: copy their directories side by side and name them here.
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: compare.sh RUN..." >&2; exit 1; }
first=$1

# Every network that any run has a file of.
networks=$(for run in "$@"; do ls "$run/written" "$run/read" 2>/dev/null; done | sed -n 's/\.\(net\|out\)$//p' | sort -u)
[ -n "$networks" ] || { echo "no network files in $*" >&2; exit 1; }

echo "runs, each against run 1 (DIFF: the files the run wrote differ; read: only those it read and wrote again):"
number=0
for run in "$@"; do
  number=$((number + 1))
  printf "%4d  %s\n" "$number" "$run"
done

differences=()
width=$(for network in $networks; do echo "${#network}"; done | sort -n | tail -1)
printf "%-${width}s" network
for number in $(seq $#); do printf " %4s" "$number"; done
echo
for network in $networks; do
  printf "%-${width}s" "$network"
  for run in "$@"; do
    cell=same
    for part in read written; do
      for extension in net out; do
        file=$run/$part/$network.$extension
        if ! cmp -s "$first/written/$network.$extension" "$file"; then
          [ $part = written ] && cell=DIFF || cell=read
          differences+=("$file")
        fi
      done
    done
    printf " %4s" "$cell"
  done
  echo
done

if [ ${#differences[@]} -gt 0 ]; then
  echo "${#differences[@]} files differ from (or are missing beside) $first/written:"
  printf '  %s\n' "${differences[@]}"
  exit 1
fi
echo "every file of the $# runs is the same bytes as in $first/written"
