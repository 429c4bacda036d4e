#!/usr/bin/env bash
# Makes the protocol XML files the Wayland capture needs and the system's
# wayland-protocols may lack available to the build:
# - the wlroots ones (wlr-screencopy and friends), which Debian's
#   wayland-protocols does not ship; a Rust source package of Debian's does
#   (librust-wayland-protocols-dev on Debian 12, its -wlr-dev split on Debian
#   13 and later), so the first of those that holds them is fetched with
#   `apt-get download` and unpacked with `dpkg-deb -x` (nothing is installed);
# - the image-copy-capture ones (ext-image-copy-capture-v1,
#   ext-image-capture-source-v1, ext-foreign-toplevel-list-v1), which came
#   with wayland-protocols 1.37: where the system's is older (Debian 12 has
#   1.31), Debian 13's wayland-protocols package, a version pinned here with
#   its checksum, is fetched from the Debian mirror by apt's own downloader
#   (which checks the checksum) and only those files are kept, in DEST/ext.
# Idempotent: does nothing when the files are already there.
#
#   tools/wayland-protocols.sh [DEST]
# DEST defaults to /usr/local/share/vesk/wlr-protocols, where CMake looks
# (override with -DVESK_WLR_PROTOCOLS_DIR=...). Needs root for the default.
set -euo pipefail

dest=${1:-/usr/local/share/vesk/wlr-protocols}
packages=(librust-wayland-protocols-dev librust-wayland-protocols-wlr-dev librust-wayland-protocols-0.29-dev)
marker=wlr-screencopy-unstable-v1.xml
ext_files=(ext-image-copy-capture-v1.xml ext-image-capture-source-v1.xml ext-foreign-toplevel-list-v1.xml)
ext_deb=wayland-protocols_1.44-1_all.deb
ext_sha256=3bbe8044f92fbf6822039064764d1d4b3a1dbb931083ab40ea189c9fd1d7a04f

# The image-copy-capture files, unless the system's wayland-protocols or an
# earlier run has them.
ext_protocols() {
  local system have=1 f
  system=$(pkg-config --variable=pkgdatadir wayland-protocols 2>/dev/null || true)
  for f in "${ext_files[@]}"; do
    if [ -z "$(find "$dest/ext" ${system:+"$system"} -name "$f" -print -quit 2>/dev/null)" ]; then
      have=0
    fi
  done
  if [ "$have" -eq 1 ]; then
    echo "wayland-protocols.sh: image-copy-capture protocol files present"
    return
  fi
  local mirror=http://deb.debian.org/debian
  if [ -f "$(dirname "$0")/debian-root.sh" ]; then
    # shellcheck source=tools/debian-root.sh
    mirror=$(source "$(dirname "$0")/debian-root.sh" && debian_mirror)
  fi
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-ext.XXXXXX")
  if ! /usr/lib/apt/apt-helper -q download-file "$mirror/pool/main/w/wayland-protocols/$ext_deb" \
    "$work/$ext_deb" "SHA256:$ext_sha256" >"$work/download.log" 2>&1; then
    cat "$work/download.log" >&2
    rm -rf -- "$work"
    echo "wayland-protocols.sh: cannot fetch $ext_deb from $mirror" >&2
    exit 1
  fi
  dpkg-deb -x "$work/$ext_deb" "$work/tree"
  mkdir -p "$dest/ext.tmp"
  for f in "${ext_files[@]}"; do
    cp "$(find "$work/tree" -name "$f" -print -quit)" "$dest/ext.tmp/"
  done
  cp "$work/tree/usr/share/doc/wayland-protocols/copyright" "$dest/ext.tmp/" 2>/dev/null || true
  rm -rf -- "$dest/ext" "$work"
  mv "$dest/ext.tmp" "$dest/ext"
  echo "wayland-protocols.sh: unpacked ${ext_files[*]} of $ext_deb into $dest/ext"
}

if [ -n "$(find "$dest" -name "$marker" -print -quit 2>/dev/null)" ]; then
  echo "wayland-protocols.sh: protocol files present in $dest"
  ext_protocols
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
ext_protocols
