#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite
# (the self-check executable and the GoogleTest suite) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
