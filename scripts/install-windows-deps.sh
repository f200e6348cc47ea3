#!/usr/bin/env bash
# Installs what the Windows cross build needs, when any of it is missing:
# MinGW-w64 (posix threads), Wine to run the executables, Tcl for SQLite's
# amalgamation build, dpkg-dev for `apt-get source`, and a deb-src entry
# for the suites already configured so that SQLite's source can be fetched
# from Debian's own sqlite3 source package.
# Runs as root (or through sudo when available). Quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(g++-mingw-w64-x86-64-posix wine64 tcl dpkg-dev make)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

# A deb-src twin of every deb822 "Types: deb" stanza, written once.
src_list=/etc/apt/sources.list.d/qev-deb-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
  ! grep -qs '^deb-src' /etc/apt/sources.list; then
  # Paragraph mode: each blank-line separated stanza is one record.
  stanzas=$(awk -v RS= -v ORS='\n\n' '/(^|\n)Types: deb(\n|$)/ {
    sub(/Types: deb/, "Types: deb-src"); print }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$stanzas" ] && [ -f /etc/apt/sources.list ]; then
    stanzas=$(sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list)
    src_list=/etc/apt/sources.list.d/qev-deb-src.list
  fi
  [ -n "$stanzas" ] || { echo "no apt source to mirror as deb-src" >&2; exit 1; }
  echo "adding deb-src entries in ${src_list}" >&2
  printf '%s\n' "$stanzas" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  need_update=1
fi

[ ${#missing[@]} -eq 0 ] && [ "$need_update" -eq 0 ] && exit 0
"${sudo_cmd[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
