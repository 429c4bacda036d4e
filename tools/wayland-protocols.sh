#!/usr/bin/env bash
# Makes the wlroots protocol XML files (wlr-screencopy and friends) available
# to the build. Debian's wayland-protocols does not ship them; a Rust source
# package of Debian's does (librust-wayland-protocols-dev on Debian 12, its
# -wlr-dev split on Debian 13 and later), so the first of those that holds
# them is fetched with `apt-get download` and unpacked with `dpkg-deb -x`
# (nothing is installed). Idempotent: does nothing when the files are
# already there.
#
#   tools/wayland-protocols.sh [DEST]
# DEST defaults to /usr/local/share/vesk/wlr-protocols, where CMake looks
# (override with -DVESK_WLR_PROTOCOLS_DIR=...). Needs root for the default.
set -euo pipefail

dest=${1:-/usr/local/share/vesk/wlr-protocols}
packages=(librust-wayland-protocols-dev librust-wayland-protocols-wlr-dev librust-wayland-protocols-0.29-dev)
marker=wlr-screencopy-unstable-v1.xml

if [ -n "$(find "$dest" -name "$marker" -print -quit 2>/dev/null)" ]; then
  echo "wayland-protocols.sh: protocol files present in $dest"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wlr.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd "$work"
updated=0
found=
for package in "${packages[@]}"; do
  if ! apt-get download -q "$package" >download.log 2>&1; then
    # The package index may be missing on a fresh machine.
    if [ "$updated" -eq 0 ]; then
      apt-get update -qq
      updated=1
    fi
    apt-get download -q "$package" >download.log 2>&1 || continue
  fi
  rm -rf tree
  mkdir -p tree
  dpkg-deb -x ./"$package"_*.deb tree
  found=$(find tree -name "$marker" -print -quit)
  [ -n "$found" ] && break
  rm -f ./"$package"_*.deb
done
if [ -z "$found" ]; then
  echo "wayland-protocols.sh: none of ${packages[*]} could be had with $marker" >&2
  exit 1
fi
mkdir -p "$(dirname "$dest")"
rm -rf -- "$dest.tmp"
mv tree "$dest.tmp"
rm -rf -- "$dest"
mv "$dest.tmp" "$dest"
echo "wayland-protocols.sh: unpacked $package into $dest ($(find "$dest" -name "$marker" -print -quit))"
