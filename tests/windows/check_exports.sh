#!/usr/bin/env bash
# Plexa.dll's tables as a Windows loader sees them: exactly the twelve
# functions under their own names at ordinals 1 to 12, and imports from
# Windows' own DLLs only, MessageBoxA from USER32.
# Usage: check_exports.sh OBJDUMP Plexa.dll
set -euo pipefail
objdump=$1 dll=$2
tables=$("$objdump" -p "$dll")

# "[   0] +base[   1] 14b0 Export RVA" and "[   0] GenerateNetwork": the
# name table gives an index into the address table, whose ordinal is shown.
exports=$(awk '
  /^Export Address Table -- Ordinal Base/ { in_addresses = 1; next }
  /^\[Ordinal\/Name Pointer\] Table/ { in_addresses = 0; in_names = 1; next }
  in_addresses && /\+base\[/ { gsub(/[][+]/, " "); ordinal[$1] = $3 }
  in_names && NF == 0 { in_names = 0 }
  in_names { gsub(/[][]/, " "); print ordinal[$1], $2 }' <<< "$tables" | sort -n)
expected="1 GenerateNetwork
2 AllocateNetwork
3 InitializeRandoms
4 RandomWeights
5 SetInput
6 GetOutput
7 GetError
8 SetParam
9 SaveNet
10 LoadNet
11 SimulateNet
12 Informations"
if [ "$exports" != "$expected" ]; then
  echo "exports are not the twelve functions at ordinals 1 to 12:"
  echo "$exports"
  exit 1
fi
echo "exports: the twelve functions at ordinals 1 to 12"

dlls=$(awk '/DLL Name:/ { print toupper($3) }' <<< "$tables" | sort -u | tr '\n' ' ')
if [ "$dlls" != "KERNEL32.DLL MSVCRT.DLL USER32.DLL " ]; then
  echo "imports from other DLLs than Windows' own: $dlls"
  exit 1
fi
echo "imports: $dlls"

if ! awk '/DLL Name:/ { dll = toupper($3) } dll == "USER32.DLL" && $NF == "MessageBoxA" { found = 1 }
          END { exit !found }' <<< "$tables"; then
  echo "MessageBoxA is not imported from USER32"
  exit 1
fi
echo "MessageBoxA comes from USER32"
