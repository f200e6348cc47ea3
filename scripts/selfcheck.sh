#!/usr/bin/env bash
# Installs what is missing, builds, and runs the self-check executable.
# Extra arguments go to zib-selfcheck (e.g. a name filter, --list, --help).
# Everything but the self-check's own output goes to standard error, so that
# `scripts/selfcheck.sh --list | wc -l` counts the cases.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target zib-selfcheck
} >&2
exec build/default/zib-selfcheck "$@"
