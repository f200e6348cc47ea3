#!/usr/bin/env bash
# The Windows leg: installs what is missing, cross-builds every target for
# Windows x86-64 with MinGW-w64, and runs the self-check executable and the
# GoogleTest executable as Windows programs under Wine. Extra arguments go to
# zib-selfcheck.exe (e.g. a name filter, --list).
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

step "zib-selfcheck.exe under Wine" "$wine" "$build/zib-selfcheck.exe" "$@"
if [ -f "$build/tests/qev_tests.exe" ]; then
  # Run from the tests' directory: the helper programs sit beside the suite.
  step "qev_tests.exe under Wine" "$wine" "$build/tests/qev_tests.exe" --gtest_brief=1
fi
