#!/usr/bin/env bash
# Installs the library from the default build into a temporary prefix, then
# configures, builds and runs tests/consumer against that prefix alone, the
# way another project would use it through find_package(qev).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer"
mkdir -p "$work/home" "$work/spool"
QEV_HOME="$work/home" "$work/consumer/qev_consumer" "$work/spool"
