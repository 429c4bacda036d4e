#!/usr/bin/env bash
# Tests tools/release.sh as a release is made: every artefact is there, of the
# one version, listed in SHA256SUMS with its true sum; the tarball holds the
# tool (which runs, needs no library a desktop may lack that the build could
# carry: not libyuv, libjpeg-turbo or libstdc++, and no glibc newer than 2.34),
# its manual page, LICENSE and the README; the npm platform package holds
# that tool, LICENSE and a manifest naming its os and cpu, and the client asks
# for it; the package, the npm tarballs, the wheels and the manual page all
# carry the version; the platform wheel is tagged for the glibc its tool
# needs and holds the tarball's tool, executable; the npm tarballs install
# and capture on a fresh Debian 12 root (tools/test-npm-root.sh: needs root;
# its roots are kept in BUILD_DIR/debian-root).
#
#   tools/test-release.sh [BUILD_DIR]    (default build-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
build=${1:-$root/build-release}
# Absolute: the checks below run inside the release folder.
mkdir -p "$build"
build=$(cd "$build" && pwd)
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
case "$arch" in x86_64) cpu=x64 ;; *) cpu=$arch ;; esac
platform=vesk-capture-linux-$cpu-$version.tgz
for f in "$tarball" "vesk-capture-client-$version.tgz" "$platform" SHA256SUMS; do [ -f "$f" ] || fail "no $f"; done
pure_wheel=vesk_capture_client-$version-py3-none-any.whl
[ -f "$pure_wheel" ] || fail "no $pure_wheel"
wheel=$(ls vesk_capture_client-"$version"-py3-none-manylinux_*.whl) || fail "no platform wheel"
want=$(printf '%s\n' "$deb" "$tarball" "vesk-capture-client-$version.tgz" "$platform" "$pure_wheel" "$wheel" | sort)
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
tool=$work/tar/$top/bin/vesk-capture
needed=$(readelf -dW "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
# Carried inside (the codecs, the C++ library) or loaded at run time only by
# the backends that need them (Wayland, PipeWire, GLib/GIO).
for lib in libyuv libturbojpeg libjpeg libstdc++ libwayland-client libpipewire-0.3 libgio-2.0 libgobject-2.0 libglib-2.0; do
  case " $needed" in *" $lib."*) fail "the tarball's tool needs $lib: $needed" ;; esac
done
glibc=$(objdump -T "$tool" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
[ "$(printf '%s\n' "$glibc" GLIBC_2.34 | sort -V | tail -n 1)" = GLIBC_2.34 ] ||
  fail "the tarball's tool needs $glibc, newer than GLIBC_2.34"
echo "tarball tool: needs $needed(glibc up to ${glibc#GLIBC_}), $(stat -c %s "$tool") bytes"
[ "$(tar -xzOf "vesk-capture-client-$version.tgz" package/package.json | node -p 'JSON.parse(require("fs").readFileSync(0)).version')" = "$version" ] ||
  fail "the npm tarball is not of $version"
# The npm platform package: its manifest names this platform and version, and
# it holds the tarball's tool, executable, and the project's licence.
mkdir "$work/platform"
tar -xzf "$platform" -C "$work/platform"
got=$(cd "$work/platform" && find . -type f | sort | tr '\n' ' ')
[ "$got" = "./package/LICENSE ./package/README.md ./package/bin/vesk-capture ./package/package.json " ] ||
  fail "the npm platform package holds: $got"
node - "$work/platform/package/package.json" "$version" "$cpu" <<'JS' || fail "the npm platform package's manifest"
const [manifest, version, cpu] = process.argv.slice(2);
const p = JSON.parse(require('node:fs').readFileSync(manifest, 'utf8'));
const want = { name: `vesk-capture-linux-${cpu}`, version, os: ['linux'], cpu: [cpu] };
for (const [k, v] of Object.entries(want)) {
  if (JSON.stringify(p[k]) !== JSON.stringify(v)) throw new Error(`${k} is ${JSON.stringify(p[k])}, not ${JSON.stringify(v)}`);
}
JS
[ -x "$work/platform/package/bin/vesk-capture" ] || fail "the npm platform package's tool is not executable"
cmp -s "$work/platform/package/bin/vesk-capture" "$tool" || fail "the npm platform package's tool is not the tarball's"
cmp -s "$root/LICENSE" "$work/platform/package/LICENSE" || fail "the npm platform package's LICENSE is not the project's"
[ "$(tar -xzOf "vesk-capture-client-$version.tgz" package/package.json |
  node -p 'JSON.parse(require("fs").readFileSync(0)).optionalDependencies["vesk-capture-linux-'"$cpu"'"]')" = "$version" ] ||
  fail "the npm client does not ask for vesk-capture-linux-$cpu $version"
machine=$(uname -m)
wheel_platform=manylinux_$(echo "${glibc#GLIBC_}" | cut -d. -f1-2 | tr . _)_$machine
for w in "$pure_wheel" "$wheel"; do
  python3 - "$w" "$version" <<'PY' || fail "$w is not of $version"
import re, sys, zipfile
wheel, version = sys.argv[1:]
names = zipfile.ZipFile(wheel).namelist()
meta = [n for n in names if n.endswith('.dist-info/METADATA')]
assert len(meta) == 1, names
text = zipfile.ZipFile(wheel).read(meta[0]).decode()
assert f'\nVersion: {version}\n' in text, text[:300]
assert any(n.startswith('vesk_capture/') for n in names), names
init = zipfile.ZipFile(wheel).read('vesk_capture/__init__.py').decode()
assert re.search(f"^__version__ = '{re.escape(version)}'$", init, re.M), 'vesk_capture.__version__ is not ' + version
PY
done
[ "$wheel" = "vesk_capture_client-$version-py3-none-$wheel_platform.whl" ] ||
  fail "the platform wheel is $wheel, not tagged $wheel_platform for the glibc its tool needs"
python3 - "$pure_wheel" "$wheel" "$wheel_platform" "$work/wheel-tool" <<'PY' || fail "the wheels' contents"
import shutil, sys, zipfile
pure, platform, tag, tool = sys.argv[1:]
assert not [n for n in zipfile.ZipFile(pure).namelist() if n.startswith('vesk_capture/bin/')], 'the pure wheel carries a tool'
z = zipfile.ZipFile(platform)
meta = z.read(next(n for n in z.namelist() if n.endswith('.dist-info/WHEEL'))).decode().splitlines()
assert f'Tag: py3-none-{tag}' in meta and 'Root-Is-Purelib: false' in meta, meta
info = z.getinfo('vesk_capture/bin/vesk-capture')
mode = info.external_attr >> 16
assert mode & 0o111 == 0o111, f'the tool is not executable in the wheel: {oct(mode)}'
with z.open(info) as src, open(tool, 'wb') as dst:
    shutil.copyfileobj(src, dst)
PY
cmp -s "$work/wheel-tool" "$tool" || fail "the platform wheel's tool is not the tarball's"
echo "platform wheel: $wheel, the tarball's tool inside ($(stat -c %s "$wheel") bytes)"
# The two npm tarballs on a fresh Debian 12 root, as a host developer installs them.
bash "$root/tools/test-npm-root.sh" "vesk-capture-client-$version.tgz" "$platform" "$build/debian-root" ||
  fail "the npm tarballs in a fresh root"
echo "test-release: $(ls | tr '\n' ' ')"
