#!/usr/bin/env bash
# The network file is the same bytes on Linux and Windows: each side trains
# the same network and saves it, the files must match byte for byte, and each
# side must read the other's file to the same results.
# Usage: compare_network_files.sh LINUX_PROGRAM WINDOWS_PROGRAM WORK_DIR
set -euo pipefail
linux=$1 windows=$2 work=$3
mkdir -p "$work"
cd "$work"
rm -f linux.net windows.net

"$linux" save linux.net > linux-save.txt
wine "$windows" save windows.net | tr -d '\r' > windows-save.txt
cmp linux.net windows.net
echo "the files are the same $(wc -c < linux.net) bytes"
diff linux-save.txt windows-save.txt

"$linux" load windows.net > linux-load.txt
wine "$windows" load linux.net | tr -d '\r' > windows-load.txt
diff linux-save.txt linux-load.txt
diff linux-save.txt windows-load.txt
echo "each side reads the other's file to the same $(wc -l < linux-save.txt) results"
