#!/usr/bin/env bash
# clang-tidy over src/ and tests/support/ with the checks in .clang-tidy, every finding an
# error. Uses the compile commands of the default build, and so checks the
# batches it compiles (cmake/unity-batches.cmake): each source is checked as
# part of its batch, where the checks match the shared headers once per batch
# rather than once per source, and its findings are reported at its own lines
# (.clang-tidy's HeaderFilterRegex covers src/ and tests/support/).
#
# clang-tidy 16, not Debian's default 14: clang 14 cannot instantiate
# libstdc++ 12's std::expected and std::variant (it lacks conditionally
# trivial special members), so 14 stops on compiler errors in every file.
# Clang 16 knows C++23 as c++2b and still reports an older concepts level,
# behind which libstdc++ 12 hides std::expected although clang 16 compiles it
# fine; the extra arguments account for both.
#
# A file found clean is remembered in the user's cache folder
# (${XDG_CACHE_HOME:-$HOME/.cache}/qev/clang-tidy/) under a hash of what
# clang-tidy would see: its version, .clang-tidy, the file's path in the tree
# and the file preprocessed with its compile command (every header it
# includes, ours and the system's). Only files without such an entry are
# checked again, so a second run, in this clone or another, checks only what
# changed. QEV_LINT_ALL=1 checks every file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
command -v run-clang-tidy-16 >/dev/null || scripts/install-deps.sh clang-tidy-16
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null
extra_args=(-extra-arg=-std=c++2b -extra-arg=-Wno-unknown-warning-option
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qev/clang-tidy
mkdir -p "$cache"

# "KEY FILE" for every source under src/, in parallel.
keys=$(python3 scripts/lint_keys.py "$build/compile_commands.json" "$PWD" \
  "$(clang-tidy-16 --version) ${extra_args[*]}")
todo=()
while read -r key file; do
  [ -n "$key" ] || continue
  if [ "${QEV_LINT_ALL:-0}" = 1 ] || [ ! -e "$cache/$key" ]; then todo+=("$file"); fi
done <<<"$keys"
total=$(grep -c . <<<"$keys" || true)
if [ ${#todo[@]} -eq 0 ]; then
  echo "clang-tidy: clean (all $total files unchanged since a clean check)"
  exit 0
fi
# run-clang-tidy takes regular expressions; each file's full path, anchored.
patterns=()
for file in "${todo[@]}"; do patterns+=("^$(printf '%s' "$file" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"); done
run-clang-tidy-16 -p "$build" -quiet -j "$(nproc)" "${extra_args[@]}" \
  "${patterns[@]}" >"$build/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E -A3 'warning:|error:' | head -200
  echo "clang-tidy found problems (full log: $build/clang-tidy.log)" >&2
  exit 1
}
while read -r key file; do
  [ -n "$key" ] && : >"$cache/$key"
done <<<"$keys"
echo "clang-tidy: clean (${#todo[@]} of $total files checked)"
