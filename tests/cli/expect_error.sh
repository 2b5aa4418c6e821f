#!/usr/bin/env bash
# Runs plexa in an empty scratch directory and checks that it fails the way
# a person can act on: the given exit status, and standard error a single
# line that matches the pattern (an extended regular expression).
# Usage: expect_error.sh PLEXA SCRATCH STATUS PATTERN ARGS...
set -uo pipefail
plexa=$1 scratch=$2 expected=$3 pattern=$4
shift 4
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

"$plexa" "$@" >stdout.txt 2>stderr.txt </dev/null
status=$?
fail() { echo "FAIL: plexa $*"; echo "$why"; echo "--- stderr:"; cat stderr.txt; exit 1; }
why="exit status $status, expected $expected"; [ "$status" -eq "$expected" ] || fail "$@"
why="standard error is $(wc -l <stderr.txt) lines, expected one"; [ "$(wc -l <stderr.txt)" -eq 1 ] || fail "$@"
why="standard error does not match: $pattern"; grep -Eq -- "$pattern" stderr.txt || fail "$@"
# A failed command leaves no file behind, finished or not.
why="left files: $(ls | grep -v -e '^stdout.txt$' -e '^stderr.txt$' | tr '\n' ' ')"
[ "$(ls | grep -vc -e '^stdout.txt$' -e '^stderr.txt$')" -eq 0 ] || fail "$@"
echo "ok: $(cat stderr.txt)"
