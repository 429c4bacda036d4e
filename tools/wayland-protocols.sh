#!/usr/bin/env bash
# Makes the wlroots protocol XML files (wlr-screencopy and friends) available
# to the build. Debian 12's wayland-protocols does not ship them; Debian's
# librust-wayland-protocols-dev does, so its package is fetched with
# `apt-get download` and unpacked with `dpkg-deb -x` (nothing is installed).
# Idempotent: does nothing when the files are already there.
#
#   tools/wayland-protocols.sh [DEST]
# DEST defaults to /usr/local/share/vesk/wlr-protocols, where CMake looks
# (override with -DVESK_WLR_PROTOCOLS_DIR=...). Needs root for the default.
set -euo pipefail

dest=${1:-/usr/local/share/vesk/wlr-protocols}
package=librust-wayland-protocols-dev
marker=wlr-screencopy-unstable-v1.xml

if [ -n "$(find "$dest" -name "$marker" -print -quit 2>/dev/null)" ]; then
  echo "wayland-protocols.sh: protocol files present in $dest"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wlr.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd "$work"
if ! apt-get download -q "$package" >download.log 2>&1; then
  # The package index may be missing on a fresh machine.
  apt-get update -qq
  apt-get download -q "$package" >download.log 2>&1 || {
    cat download.log >&2
    echo "wayland-protocols.sh: cannot download $package" >&2
    exit 1
  }
fi
mkdir -p tree
dpkg-deb -x ./"$package"_*.deb tree
found=$(find tree -name "$marker" -print -quit)
if [ -z "$found" ]; then
  echo "wayland-protocols.sh: $package has no $marker" >&2
  exit 1
fi
mkdir -p "$(dirname "$dest")"
rm -rf -- "$dest.tmp"
mv tree "$dest.tmp"
rm -rf -- "$dest"
mv "$dest.tmp" "$dest"
echo "wayland-protocols.sh: unpacked $package into $dest ($(find "$dest" -name "$marker" -print -quit))"
