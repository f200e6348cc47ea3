#!/usr/bin/env bash
# Installs the library from the default build into a temporary prefix, then
# configures, builds and runs against that prefix alone, the way another
# project would use it through find_package(qev):
#   - tests/consumer, with the `Example:` block of every installed header
#     compiled beside it (scripts/header_examples.py), through qev::json;
#   - examples/spool_tour, the README's example, which uses the spool alone
#     and is built with nlohmann_json out of reach; its output must equal
#     examples/spool_tour/expected_output.txt (it waits out one operation's
#     5 s busy budget on purpose).
# The exported targets' include folders must hold the prefix.
# It also checks that the installed headers show the public contract alone:
# no internal type, internal namespace, friend for the internals, alias
# namespace or second name for a library name (scripts/check_header_surface.py),
# and that they and the documentation name only what is installed
# (scripts/check_public_names.py).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The installed library carries no fault-injection hooks (those live only in
# the test build's qev_platform_faulty): no test control, and the seam only
# as the inline no-op (a weak symbol in an unoptimised build), never defined
# out of line.
symbols=$(nm -C "$(find "$work/prefix" -name 'libqev_platform.a' | head -n 1)")
if grep -Eq ' T qev::platform::fault_point| qev::platform::fault::' <<<"$symbols"; then
  echo "the installed platform library holds fault-injection code" >&2
  exit 1
fi
# The installed headers are the public contract alone: no internal header, no
# store internals, SQL wrapper, test helper or fault-injection name.
include_dir="$work/prefix/include"
if find "$include_dir" -path '*internal*' -o -name '*_cases.hpp' | grep -q .; then
  echo "internal headers or case headers were installed" >&2
  exit 1
fi
if grep -rEn 'internal/|open_store|open_spool|purge_expired|check_base|struct Store|class Connection|\bhandle\(\)|write_file|fault_point|fault::|set_env_not_unicode' \
  "$include_dir"; then
  echo "an installed header names something that is not part of the public contract" >&2
  exit 1
fi
# Every namespace opened at the start of a line is qev or below it.
if grep -rEn '^namespace [a-z_]+' "$include_dir" | grep -Ev 'namespace qev(::|\b)'; then
  echo "an installed header opens a namespace outside qev" >&2
  exit 1
fi
if ! python3 scripts/check_header_surface.py "$include_dir" src; then
  echo "an installed header shows the library's internals or a second name (above)" >&2
  exit 1
fi
# A name in a header comment or a documentation page promises something a
# user can call.
python3 scripts/check_public_names.py "$include_dir" README.md CONTRIBUTING.md docs/*.md
python3 scripts/header_examples.py "$include_dir" "$work/header_examples.cpp"

# The exported targets name their include folders with the prefix, wherever
# it was installed.
relative=$(grep -hE '^ +INTERFACE_(SYSTEM_)?INCLUDE_DIRECTORIES ' "$work/prefix"/lib*/cmake/qev/*Targets.cmake |
  sed -E 's/^ +[A-Z_]+ "(.*)"$/\1/' | tr ';' '\n' | grep -Ev '^(\$\{_IMPORT_PREFIX\}/|/)' || true)
if [ -n "$relative" ]; then
  echo "the installed package names include folders without the prefix: $relative" >&2
  exit 1
fi

cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DQEV_HEADER_EXAMPLES="$work/header_examples.cpp" >/dev/null
cmake --build "$work/consumer"
mkdir -p "$work/home" "$work/spool"
QEV_HOME="$work/home" "$work/consumer/qev_consumer" "$work/spool"
# Again as a consumer that uses SQLite itself, through the package's copy.
cmake -S tests/consumer -B "$work/consumer-sqlite" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DQEV_CONSUMER_USES_SQLITE=ON >/dev/null
cmake --build "$work/consumer-sqlite"
mkdir -p "$work/spool-sqlite"
QEV_HOME="$work/home" "$work/consumer-sqlite/qev_consumer" "$work/spool-sqlite"

# The example uses the spool alone, which needs no JSON library: it is
# configured with nlohmann_json out of find_package's reach, and none of its
# sources may include a header of it.
cmake -S examples/spool_tour -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" --no-warn-unused-cli \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$work/example"
if ninja -C "$work/example" -t deps | grep -q nlohmann; then
  echo "examples/spool_tour, which uses the spool alone, includes nlohmann_json's headers" >&2
  exit 1
fi
mkdir -p "$work/example-home" "$work/example-spool"
QEV_HOME="$work/example-home" "$work/example/spool_tour" "$work/example-spool" >"$work/example.out"
if ! diff -u examples/spool_tour/expected_output.txt "$work/example.out"; then
  echo "examples/spool_tour printed something else than expected_output.txt" >&2
  exit 1
fi
echo "examples/spool_tour: output as expected"
