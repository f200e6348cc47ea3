#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing, and adds
# the deb-src entries SQLite's source step needs.
# Runs as root (or through sudo when available). Quick when all is there.
set -euo pipefail

# Extra package names given as arguments are installed too (the lint and
# Windows legs name theirs).
# ccache is optional for a build (the presets use it when it is there) but
# keeps the scripts' and CI's rebuilds quick.
# SQLite is the library's own copy, compiled from the amalgamation generated
# from Debian's sqlite3 source package (cmake/sqlite-amalgamation.cmake):
# dpkg-dev for `apt-get source`, Tcl and make for the generation. The result
# is kept in the user's cache folder, so this runs once per machine and
# SQLite release.
packages=(g++ cmake ninja-build ccache nlohmann-json3-dev googletest libbenchmark-dev
  dpkg-dev tcl make "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# A deb-src twin of every deb822 "Types: deb" stanza (or of every "deb" line
# of a one-line sources.list), written once, so that SQLite's source package
# can be fetched from the suites already configured.
src_list=/etc/apt/sources.list.d/qev-deb-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
  ! grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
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
