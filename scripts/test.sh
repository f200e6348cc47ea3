#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite
# (the self-check executable and the GoogleTest suite) through ctest. Extra
# arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh
step "install missing packages" scripts/install-deps.sh
step "configure default" cmake --preset default
step "build default" cmake --build --preset default
step "ctest default" ctest --preset default "$@"
