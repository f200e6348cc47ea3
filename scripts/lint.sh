#!/usr/bin/env bash
# clang-tidy over src/ with the checks in .clang-tidy, every finding an
# error. Uses the compile commands of the default build.
#
# clang-tidy 16, not Debian's default 14: clang 14 cannot instantiate
# libstdc++ 12's std::expected and std::variant (it lacks conditionally
# trivial special members), so 14 stops on compiler errors in every file.
# Clang 16 knows C++23 as c++2b and still reports an older concepts level,
# behind which libstdc++ 12 hides std::expected although clang 16 compiles it
# fine; the extra arguments account for both.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
command -v run-clang-tidy-16 >/dev/null || scripts/install-deps.sh clang-tidy-16
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null
run-clang-tidy-16 -p "$build" -quiet -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "$PWD/src/" >"$build/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E -A3 'warning:|error:' | head -200
  echo "clang-tidy found problems (full log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "clang-tidy: clean"
