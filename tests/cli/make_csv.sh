#!/usr/bin/env bash
# Prints a generated CSV data set, the same every time.
# Usage: make_csv.sh KIND ARGS...
#   wide COLUMNS         COLUMNS inputs and a class column, two rows
#   labels ROWS CLASSES  two inputs and a class column of CLASSES labels
#   numbers ROWS         two inputs and a last column of distinct numbers
#   narrow ROWS          one input digit and a class of 0 or 1
set -euo pipefail
case $1 in
wide) awk -v n="$2" 'BEGIN {
        for (i = 1; i <= n; i++) printf "c%d,", i; print "class"
        for (i = 1; i <= n; i++) printf "0,"; print "a"
        for (i = 1; i <= n; i++) printf "1,"; print "b" }' ;;
labels) awk -v n="$2" -v k="$3" 'BEGIN { srand(1); print "a,b,label"
          for (r = 0; r < n; r++) printf "%.2f,%.2f,k%d\n", rand(), rand(), r % k }' ;;
numbers) awk -v n="$2" 'BEGIN { srand(1); print "a,b,y"
           for (r = 0; r < n; r++) printf "%.2f,%.2f,%.4f\n", rand(), rand(), r / 7 }' ;;
narrow) awk -v n="$2" 'BEGIN { srand(1); print "x,class"
          for (r = 0; r < n; r++) print int(rand() * 10) "," int(rand() * 2) }' ;;
*) echo "make_csv.sh: unknown kind $1" >&2; exit 2 ;;
esac
