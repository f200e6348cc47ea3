#!/usr/bin/env bash
# Checks a zib-selfcheck.exe made for users (the windows-release preset):
#   1. it imports no DLL beyond Windows' own (the allow-list below), so it
#      runs alone on a bare Windows;
#   2. its version resource names the product and the project's version;
#   3. the SHA-256 written beside it matches.
# Usage: scripts/check-windows-exe.sh path/to/zib-selfcheck.exe
set -euo pipefail
cd "$(dirname "$0")/.."

exe=${1:?usage: $0 path/to/zib-selfcheck.exe}
objdump=x86_64-w64-mingw32-objdump
windres=x86_64-w64-mingw32-windres

# System DLLs a MinGW-w64 program may import: the kernel, the C runtimes
# Windows ships, and the API sets. Compared without regard to case.
allowed='^(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|user32|advapi32|shell32|ole32|oleaut32|ws2_32|bcrypt|crypt32|secur32|version|shlwapi|userenv|api-ms-win-[a-z0-9-]+)\.dll$'

imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports found in $exe: not a PE executable?" >&2; exit 1; }
bad=0
while read -r dll; do
  if ! tr '[:upper:]' '[:lower:]' <<<"$dll" | grep -Eq "$allowed"; then
    echo "imports a DLL that is not Windows' own: $dll" >&2
    bad=1
  fi
done <<<"$imports"
[ "$bad" -eq 0 ] || exit 1
echo "imports only system DLLs: $(tr '\n' ' ' <<<"$imports")"

version=$(sed -n 's/^project(qev VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
resource=$("$windres" --input-format=coff --output-format=rc "$exe" 2>/dev/null || true)
for expected in "VALUE \"ProductName\", \"zib-selfcheck\"" \
  "VALUE \"FileVersion\", \"$version\"" "FILEVERSION ${version//./, }, 0"; do
  if ! grep -Fq "$expected" <<<"$resource"; then
    echo "the version resource lacks: $expected" >&2
    echo "$resource" >&2
    exit 1
  fi
done
echo "version resource: zib-selfcheck $version"

(cd "$(dirname "$exe")" && sha256sum --quiet -c "$(basename "$exe").sha256")
echo "SHA-256 matches: $(cut -d' ' -f1 "$exe.sha256")"
echo "size: $(stat -c %s "$exe") bytes"
