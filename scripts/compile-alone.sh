#!/usr/bin/env bash
# Compiles every source that the builds compile in batches
# (cmake/unity-batches.cmake) on its own, syntax only: in a batch, a source
# that misses an include still compiles when a source before it has it.
# Configures build/alone (the default preset's flags, QEV_UNITY=OFF) without
# building it, and compiles with -fsyntax-only each source that the default
# build (argument, build/default by default) compiles in a batch but not
# first in it (scripts/compile_alone.py); the others, the benchmarks and the
# fuzz targets among them, are compiled alone by every build. A source found
# to compile is remembered in ${XDG_CACHE_HOME:-$HOME/.cache}/qev/alone/
# under a hash of its command and preprocessed text; QEV_ALONE_ALL=1 compiles
# every source again.
#
# With the Windows build made (build/windows-release), the sources that hold
# Windows code (_WIN32) are compiled alone for Windows as well, in
# build/alone-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
# The headers a build generates (SQLite's, from its amalgamation) are made in
# the unbatched build too, so that no source finds another one in its place.
generate_headers() {
  local headers
  headers=$(sed -nE 's/^build ([^:|]*) [|:].*CUSTOM_COMMAND.*/\1/p' "$1/build.ninja" | tr ' ' '\n' |
    grep -E '\.(h|hpp|inc)$' || true)
  [ -z "$headers" ] || ninja -C "$1" $headers >/dev/null
}
batched=${1:-build/default}
build=build/alone
[ -f "$batched/compile_commands.json" ] || cmake --preset default >/dev/null
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qev/alone
[ "${QEV_ALONE_ALL:-0}" = 1 ] && rm -rf "$cache"
cmake --preset default -B "$build" -DQEV_UNITY=OFF -DQEV_CCACHE=OFF >/dev/null
generate_headers "$build"
# The library's own sources (qev_platform, qev_modules) are compiled alone by
# the fuzz preset, which CI builds; QEV_ALONE_LIBRARY=1 compiles them here too.
skip=(qev_platform qev_modules)
[ "${QEV_ALONE_LIBRARY:-0}" = 1 ] && skip=()
python3 scripts/compile_alone.py "$build/compile_commands.json" \
  "$batched/compile_commands.json" "$PWD" "$cache" "$(nproc)" - "${skip[@]}"
windows=build/windows-release
if [ -f "$windows/compile_commands.json" ]; then
  cmake --preset windows-release -B build/alone-windows -DQEV_UNITY=OFF -DQEV_CCACHE=OFF >/dev/null
  generate_headers build/alone-windows
  python3 scripts/compile_alone.py build/alone-windows/compile_commands.json \
    "$windows/compile_commands.json" "$PWD" "$cache" "$(nproc)" _WIN32
fi
