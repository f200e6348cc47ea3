#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Runs as root (or through sudo when available). Quick when all is there.
set -euo pipefail

# Extra package names given as arguments are installed too (the lint and
# Windows legs name theirs).
# ccache is optional for a build (the presets use it when it is there) but
# keeps the scripts' and CI's rebuilds quick.
packages=(g++ cmake ninja-build ccache libsqlite3-dev nlohmann-json3-dev googletest libbenchmark-dev
  "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
