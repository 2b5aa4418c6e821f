#!/usr/bin/env bash
# The network file is the same bytes on Linux and Windows: each side trains
# the same networks and saves them, the files must match byte for byte, and
# each side must read the other's files to the same results.
# Usage: compare_network_files.sh LINUX_PROGRAM WINDOWS_PROGRAM WORK_DIR WINE
# (WINE: the loader that runs the Windows program, wine or wine64)
set -euo pipefail
linux=$1 windows=$2 work=$3 wine=$4
mkdir -p "$work"
cd "$work"
rm -f linux-*.net windows-*.net

"$linux" save linux > linux-save.txt
"$wine" "$windows" save windows | tr -d '\r' > windows-save.txt
for file in linux-*.net; do
  cmp "$file" "windows-${file#linux-}"
  echo "$file and windows-${file#linux-} are the same $(wc -c < "$file") bytes"
done
diff linux-save.txt windows-save.txt

"$linux" load windows > linux-load.txt
"$wine" "$windows" load linux | tr -d '\r' > windows-load.txt
diff linux-save.txt linux-load.txt
diff linux-save.txt windows-load.txt
echo "each side reads the other's files to the same $(wc -l < linux-save.txt) results"
