#!/usr/bin/env bash
# Prints a CSV data set of N input columns and a class column, two rows.
# Usage: wide_csv.sh N
awk -v n="$1" 'BEGIN {
  for (i = 1; i <= n; i++) printf "c%d,", i; print "class"
  for (i = 1; i <= n; i++) printf "0,"; print "a"
  for (i = 1; i <= n; i++) printf "1,"; print "b"
}'
