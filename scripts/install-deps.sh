#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Runs as root (or through sudo when available). Quick when all is there.
set -euo pipefail

# Extra package names given as arguments are installed too (the lint and
# Windows legs name theirs).
# ccache is optional for a build (the presets use it when it is there) but
# keeps the scripts' and CI's rebuilds quick.
# SQLite is the library's own copy, compiled from the release's amalgamation
# that the first build fetches with npm (cmake/sqlite-amalgamation.cmake) and
# keeps in the user's cache folder, so npm is used once per machine and
# SQLite release; Debian's npm package provides it where no npm is installed
# yet (one from elsewhere, on the path, serves as well). libsqlite3-dev is the
# system's SQLite, which one test links in place of the library's own.
packages=(g++ cmake ninja-build ccache nlohmann-json3-dev googletest libbenchmark-dev
  libsqlite3-dev "$@")
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

[ ${#missing[@]} -eq 0 ] && exit 0
"${sudo_cmd[@]}" apt-get update -qq
echo "installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
