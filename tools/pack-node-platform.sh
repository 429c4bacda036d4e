#!/usr/bin/env bash
# Makes the npm package that carries the binary for the processor the binary
# is built for (clients/node-linux-<cpu>: vesk-capture-linux-x64 for x86-64,
# vesk-capture-linux-arm64 for aarch64) from a built vesk-capture: its
# package.json and README, the binary as bin/vesk-capture and the project's
# LICENSE, packed by `npm pack` into OUT_DIR. Prints the tarball's path. The
# release's binary is the portable build's.
#
#   tools/pack-node-platform.sh BINARY OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help | "")
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  [ -n "${1:-}" ] && exit 0 || exit 2
  ;;
esac
bin=$1
out=${2:?pack-node-platform: OUT_DIR is missing}
fail() { echo "pack-node-platform: FAILED: $*" >&2; exit 1; }
[ -x "$bin" ] || fail "no executable at $bin"
# Node's name for the binary's processor, as npm matches a package's cpu
# field: the binary's own (a cross-built one is not this machine's).
machine=$(readelf -h "$bin" 2>/dev/null | sed -n 's/^ *Machine: *//p')
case "$machine" in
  *X86-64) cpu=x64 ;;
  AArch64) cpu=arm64 ;;
  *) fail "no npm package for a binary of machine '$machine'" ;;
esac
package=$root/clients/node-linux-$cpu
[ -f "$package/package.json" ] || fail "no npm package for linux-$cpu ($package)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-pack-platform.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cp "$package/package.json" "$package/README.md" "$work/"
cp "$root/LICENSE" "$work/LICENSE"
mkdir "$work/bin"
install -m 0755 "$bin" "$work/bin/vesk-capture"
(cd "$work" && npm pack --pack-destination "$out" --loglevel=error >"$work/pack.log" 2>&1) ||
  { cat "$work/pack.log"; fail "npm pack"; }
name=$(node -p 'const p = require(process.argv[1]); `${p.name}-${p.version}.tgz`' "$package/package.json")
[ -f "$out/$name" ] || fail "npm pack made no $name"
echo "$out/$name"
