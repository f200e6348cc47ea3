#!/usr/bin/env bash
# The Windows leg: installs what is missing, cross-builds every target for
# Windows x86-64 with MinGW-w64 in the build handed to users (the
# windows-release preset: optimised, static, zib-selfcheck.exe stripped and
# with a version resource and build/windows-release/zib-selfcheck.exe.sha256),
# and runs the programs of that build as Windows programs under Wine: the
# self-check executable, every registered case once (as many as
# tests/data/registry_names.txt names), then the GoogleTest executables
# (qev_tests.exe, and the fault tests, qev_fault_tests.exe). The tests thus
# run against the code that ships, compiled as it ships. It also checks the
# executable (scripts/check-windows-exe.sh: system DLLs only, the version
# resource, the checksum).
#
# Extra arguments go to zib-selfcheck.exe (e.g. a name filter, --list)
# instead of the full run and the check.
#
# Wine runs in a throwaway prefix under the build directory, so the
# programs see Wine's own LOCALAPPDATA, temporary directory and drive paths.
#
# CI makes the build while other steps run and the runs later:
#   scripts/windows.sh --build-only   the build and the Wine prefix
#   scripts/windows.sh --run-only     the runs and the check, on that build
# (the debug preset `windows` is for a debugger; CI does not build it).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/step.sh

stage=all
case "${1:-}" in
--build-only) stage=build && shift ;;
--run-only) stage=run && shift ;;
esac

build=$PWD/build/windows-release
if [ "$stage" != run ]; then
  step "install Windows build dependencies" scripts/install-windows-deps.sh
  configure() { cmake --preset windows-release >/dev/null; }
  step "configure windows-release" configure
  step "build windows-release (all targets)" cmake --build --preset windows-release-all
fi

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
[ "$stage" = run ] || [ -d "$WINEPREFIX/drive_c" ] || step "create Wine prefix" wine_prefix
[ "$stage" != build ] || exit 0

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

exe=$build/zib-selfcheck.exe
if [ $# -gt 0 ]; then
  step "zib-selfcheck.exe under Wine" "$wine" "$exe" "$@"
else
  step "check zib-selfcheck.exe" scripts/check-windows-exe.sh "$exe"
  # Every registered case must pass: the count is that of the checked-in
  # names, which a test keeps equal to the registry.
  cases=$(grep -c . tests/data/registry_names.txt)
  step "zib-selfcheck.exe under Wine" checked "$build/selfcheck-wine.log" \
    "^result: ${cases} passed, 0 failed" "$wine" "$exe"
fi
step "qev_tests.exe under Wine" checked "$build/tests/qev_tests-wine.log" \
  '^\[  PASSED  \] [0-9]+ test' "$wine" "$build/tests/qev_tests.exe" --gtest_brief=1
step "qev_fault_tests.exe under Wine" checked "$build/tests/qev_fault_tests-wine.log" \
  '^\[  PASSED  \] [0-9]+ test' "$wine" "$build/tests/qev_fault_tests.exe" --gtest_brief=1
