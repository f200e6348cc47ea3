#!/usr/bin/env bash
# Installs what the Windows cross build needs beyond the native build's
# (scripts/install-deps.sh, which also installs the npm that fetches
# SQLite's release), when any of it is missing: MinGW-w64 (posix threads) and Wine
# to run the executables.
# Runs as root (or through sudo when available). Quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64
