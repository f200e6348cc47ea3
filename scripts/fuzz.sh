#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a bounded
# time, starting from the committed seeds in fuzz/corpus/<target>/ (with the
# dictionary fuzz/dict/<target>.dict when there is one). Inputs
# the fuzzer finds along the way go to build/fuzz/corpus/<target>/, never
# into the committed seeds. Fails when any target reports a crash, a
# sanitizer finding, a broken round trip or a timeout; the input that did it
# is left in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds-per-target]              (default 60)
#   scripts/fuzz.sh --build-only                      (build, run nothing)
#   scripts/fuzz.sh --run-only [seconds-per-target]   (run what is built)
set -euo pipefail

stage=all
case "${1:-}" in
--build-only) stage=build && shift ;;
--run-only) stage=run && shift ;;
esac
seconds="${1:-60}"
cd "$(dirname "$0")/.."

# clang 16, not Debian's default 14: clang 14 cannot instantiate libstdc++
# 12's std::expected (it lacks conditionally trivial special members). The
# preset also raises the concepts level clang 16 reports, behind which
# libstdc++ 12 hides std::expected although clang 16 compiles it fine.
[ "$stage" = run ] || scripts/install-deps.sh clang-16 libclang-rt-16-dev

targets=()
for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")_fuzz"); done

if [ "$stage" != run ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j2 --target "${targets[@]}"
fi
[ "$stage" != build ] || exit 0

# Readable stack traces for a finding, when a symbolizer is installed.
symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

# One fuzzer process per target, all at once: each is single-threaded, and a
# target's output goes to its own log, printed when it is done.
fuzz_one() {
  local seeds=$1 target work dict=()
  target="$(basename "$seeds")"
  work="build/fuzz/corpus/$target"
  mkdir -p "$work" build/fuzz/artifacts
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    "${dict[@]}" -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/${target}-" \
    "$work" "$seeds" >"build/fuzz/${target}.log" 2>&1
}

pids=()
seeds_of=()
for seeds in fuzz/corpus/*/; do
  fuzz_one "$seeds" &
  pids+=("$!")
  seeds_of+=("$seeds")
done
status=0
for i in "${!pids[@]}"; do
  target="$(basename "${seeds_of[$i]}")"
  if wait "${pids[$i]}"; then outcome=ok; else outcome="FINDING (see build/fuzz/artifacts/)"; status=1; fi
  echo "== ${target}_fuzz for ${seconds}s" >&2
  # The final statistics, or the whole log when there was a finding.
  if [ "$outcome" = ok ]; then grep -E '^(stat::|Done )' "build/fuzz/${target}.log" >&2 || true; else cat "build/fuzz/${target}.log" >&2; fi
  echo "== ${target}_fuzz: $outcome, corpus $(find "build/fuzz/corpus/$target" -type f | wc -l) files" >&2
done
exit "$status"
