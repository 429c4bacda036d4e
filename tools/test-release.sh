#!/usr/bin/env bash
# Tests tools/release.sh as a release is made: every artefact is there, of the
# one version, listed in SHA256SUMS with its true sum; the tarball holds the
# tool (which runs), its manual page, LICENSE and the README; the package,
# the npm tarball, the wheel and the manual page all carry the version.
#
#   tools/test-release.sh [BUILD_DIR]    (default build-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
build=${1:-$root/build-release}
fail() { echo "test-release: FAILED: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-test-release.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

version=$(bash "$root/tools/check-versions.sh")
bash "$root/tools/release.sh" --out "$work/dist" --build "$build" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "release.sh"; }
cd "$work/dist"
arch=$(uname -m)
[ "$arch" = aarch64 ] && arch=arm64
deb=$(ls vesk-capture_"$version"_*.deb) || fail "no package"
tarball=vesk-capture-$version-linux-$arch.tar.gz
for f in "$tarball" "vesk-capture-client-$version.tgz" SHA256SUMS; do [ -f "$f" ] || fail "no $f"; done
wheel=$(ls vesk_capture_client-"$version"-*.whl) || fail "no wheel"
want=$(printf '%s\n' "$deb" "$tarball" "vesk-capture-client-$version.tgz" "$wheel" | sort)
[ "$(ls | grep -v '^SHA256SUMS$' | sort)" = "$want" ] || fail "dist holds: $(ls | tr '\n' ' ')"
[ "$(awk '{ print $2 }' SHA256SUMS | sort)" = "$want" ] || fail "SHA256SUMS lists: $(cat SHA256SUMS)"
sha256sum --quiet -c SHA256SUMS || fail "a sum in SHA256SUMS is wrong"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is $(dpkg-deb -f "$deb" Version)"
mkdir "$work/tar"
tar -xzf "$tarball" -C "$work/tar"
top=vesk-capture-$version-linux-$arch
got=$(cd "$work/tar" && find . -type f | sort | tr '\n' ' ')
expected="./$top/LICENSE ./$top/README ./$top/bin/vesk-capture ./$top/share/man/man1/vesk-capture.1.gz "
[ "$got" = "$expected" ] || fail "the tarball holds: $got"
cmp -s "$root/LICENSE" "$work/tar/$top/LICENSE" || fail "the tarball's LICENSE is not the project's"
grep -q "vesk-capture $version" "$work/tar/$top/README" || fail "the tarball's README does not name $version"
zcat "$work/tar/$top/share/man/man1/vesk-capture.1.gz" | grep -q "^\.TH .*\"vesk-capture $version\"" ||
  fail "the tarball's manual page is not of $version"
set +e
"$work/tar/$top/bin/vesk-capture" >/dev/null 2>"$work/usage"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q '^usage: vesk-capture list' "$work/usage" ||
  fail "the tarball's tool does not run (status $status: $(cat "$work/usage"))"
[ "$(tar -xzOf "vesk-capture-client-$version.tgz" package/package.json | node -p 'JSON.parse(require("fs").readFileSync(0)).version')" = "$version" ] ||
  fail "the npm tarball is not of $version"
python3 - "$wheel" "$version" <<'PY' || fail "the wheel is not of $version"
import sys, zipfile
wheel, version = sys.argv[1:]
names = zipfile.ZipFile(wheel).namelist()
meta = [n for n in names if n.endswith('.dist-info/METADATA')]
assert len(meta) == 1, names
text = zipfile.ZipFile(wheel).read(meta[0]).decode()
assert f'\nVersion: {version}\n' in text, text[:300]
assert any(n.startswith('vesk_capture/') for n in names), names
PY
echo "test-release: $(ls | tr '\n' ' ')"
