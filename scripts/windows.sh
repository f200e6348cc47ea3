#!/usr/bin/env bash
# The Windows leg: installs what is missing, cross-builds every target for
# Windows x86-64 with MinGW-w64, and runs the self-check executable and the
# GoogleTest executable as Windows programs under Wine. Extra arguments go to
# zib-selfcheck.exe (e.g. a name filter, --list). The fault tests
# (qev_fault_tests.exe) run there too.
#
# Without arguments it then builds the executable handed to users (the
# windows-release preset: optimised, stripped, static, with a version
# resource and build/windows-release/zib-selfcheck.exe.sha256), checks it
# (scripts/check-windows-exe.sh: system DLLs only, the version resource, the
# checksum) and runs every registered case once under Wine (as many as
# tests/data/registry_names.txt names).
#
# Wine runs in a throwaway prefix under the build directory, so the
# programs see Wine's own LOCALAPPDATA, temporary directory and drive paths.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/step.sh

step "install Windows build dependencies" scripts/install-windows-deps.sh
configure() { cmake --preset windows >/dev/null; }
step "configure windows" configure
step "build windows" cmake --build --preset windows

build=$PWD/build/windows
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# Wine's own dialogs and crash windows would wait for a click on a display.
export DISPLAY=
unset WAYLAND_DISPLAY

wine_prefix() {
  "$wine" wineboot --init >/dev/null 2>&1
  wineserver=$(dirname "$wine")/wineserver
  [ -x "$wineserver" ] && "$wineserver" --wait
  return 0
}
[ -d "$WINEPREFIX/drive_c" ] || step "create Wine prefix" wine_prefix

# A Windows program that crashes under Wine can leave Wine with exit status
# 0 (its crash handler ends the process), so a run counts as passed only when
# it also printed its own closing summary: `checked LOG PATTERN COMMAND...`.
checked() {
  local log=$1 pattern=$2
  shift 2
  local status=0
  "$@" 2>&1 | tee "$log" || status=$?
  if [ "$status" -ne 0 ]; then return "$status"; fi
  if ! grep -Eq "$pattern" "$log"; then
    echo "no closing summary: the program did not finish its run (see above)" >&2
    return 1
  fi
}

if [ $# -gt 0 ]; then
  step "zib-selfcheck.exe under Wine" "$wine" "$build/zib-selfcheck.exe" "$@"
else
  step "zib-selfcheck.exe under Wine" checked "$build/selfcheck-wine.log" \
    '^result: [0-9]+ passed, 0 failed' "$wine" "$build/zib-selfcheck.exe"
fi
if [ -f "$build/tests/qev_tests.exe" ]; then
  step "qev_tests.exe under Wine" checked "$build/tests/qev_tests-wine.log" \
    '^\[  PASSED  \] [0-9]+ test' "$wine" "$build/tests/qev_tests.exe" --gtest_brief=1
fi
if [ -f "$build/tests/qev_fault_tests.exe" ]; then
  step "qev_fault_tests.exe under Wine" checked "$build/tests/qev_fault_tests-wine.log" \
    '^\[  PASSED  \] [0-9]+ test' "$wine" "$build/tests/qev_fault_tests.exe" --gtest_brief=1
fi

if [ $# -eq 0 ]; then
  release=$PWD/build/windows-release/zib-selfcheck.exe
  # Every registered case must pass: the count is that of the checked-in
  # names, which a test keeps equal to the registry.
  cases=$(grep -c . tests/data/registry_names.txt)
  configure_release() { cmake --preset windows-release >/dev/null; }
  step "configure windows-release" configure_release
  step "build windows-release" cmake --build --preset windows-release
  step "check the release zib-selfcheck.exe" scripts/check-windows-exe.sh "$release"
  step "release zib-selfcheck.exe under Wine" checked "$build/selfcheck-release-wine.log" \
    "^result: ${cases} passed, 0 failed" "$wine" "$release"
fi
