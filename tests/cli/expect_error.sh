#!/usr/bin/env bash
# Runs plexa in a scratch directory and checks that it fails the way a person
# can act on: the given exit status, and standard error a single line that
# matches the pattern (an extended regular expression).
# SETUP, if set in the environment, is a shell command run first in the
# scratch directory ($plexa names the program); a file "stdin" it makes is
# plexa's standard input, else /dev/null is. BEFORE_TRAINING, if set, asks
# that the error came before any training.
# Usage: expect_error.sh PLEXA SCRATCH STATUS PATTERN ARGS...
set -uo pipefail
plexa=$1 scratch=$2 expected=$3 pattern=$4
shift 4
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
if [ -n "${SETUP:-}" ]; then plexa=$plexa bash -ec "$SETUP" >/dev/null || { echo "FAIL: setup: $SETUP"; exit 1; }; fi

# Every file in the directory, its type, mode and contents.
snapshot() {
  find . -mindepth 1 ! -name stdout.txt ! -name stderr.txt -printf '%p %y %m\n' | sort
  find . -type f ! -name stdout.txt ! -name stderr.txt -exec md5sum {} + | sort
}
before=$(snapshot)
input=/dev/null
[ -e stdin ] && input=stdin

"$plexa" "$@" >stdout.txt 2>stderr.txt <"$input"
status=$?
fail() { echo "FAIL: plexa $*"; echo "$why"; echo "--- stderr:"; cat stderr.txt; exit 1; }
why="exit status $status, expected $expected"; [ "$status" -eq "$expected" ] || fail "$@"
why="standard error is $(wc -l <stderr.txt) lines, expected one"; [ "$(wc -l <stderr.txt)" -eq 1 ] || fail "$@"
why="standard error does not match: $pattern"; grep -Eq -- "$pattern" stderr.txt || fail "$@"
# An error that can be found before training costs no training.
if [ -n "${BEFORE_TRAINING:-}" ]; then
  why="it trained first: $(head -1 stdout.txt)"; ! grep -q '^training a' stdout.txt || fail "$@"
fi
# A failed command leaves every file as it was and no new one, finished or not.
why="files left or changed: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"
[ "$(snapshot)" = "$before" ] || fail "$@"
echo "ok: $(cat stderr.txt)"
