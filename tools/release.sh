#!/usr/bin/env bash
# Makes every release artefact of one version into a folder (default dist/):
#   vesk-capture_<version>_<debian arch>.deb        the Debian package
#   vesk-capture-<version>-linux-<arch>.tar.gz      the portable tool (glibc 2.34
#                                                   or later, codecs inside), its
#                                                   manual page, LICENSE, a README
#   vesk-capture-client-<version>.tgz               the Node client (npm pack)
#   vesk-capture-linux-<cpu>-<version>.tgz          the npm package of the portable
#                                                   tool, the client's optional
#                                                   dependency (cpu as Node names it)
#   vesk_capture_client-<version>-py3-none-any.whl  the Python client, for hosts
#                                                   that bring their own tool
#   vesk_capture_client-<version>-py3-none-manylinux_<glibc>_<machine>.whl
#                                                   the Python client with the
#                                                   portable tool inside
#   SHA256SUMS                                      of all of them
# The version is the CMake project's; tools/check-versions.sh must agree, or
# nothing is made. The package's tool is the lean Release build
# (build-release/), the tarball's and the npm platform package's the portable
# one (build-portable/), each made or brought up to date here. Needs what
# `tools/install-deps.sh` installs (npm, Debian's python3-venv, setuptools and
# wheel); downloads nothing.
#
# --arch arm64 on an x86-64 machine cross-builds the portable tool for 64-bit
# ARM (cmake/aarch64-linux-gnu.cmake, in build-portable-arm64/; needs what
# `tools/install-deps.sh --arm64` installs) and makes its tarball
# (linux-arm64), npm platform package (vesk-capture-linux-arm64) and platform
# wheel (manylinux_<glibc>_aarch64) beside the two clients; no Debian package.
# Files of this version for the other processor stay in the folder, so that
# `release.sh` and `release.sh --arch arm64` into one folder make one release,
# and SHA256SUMS lists them all.
#
#   tools/release.sh [--arch x86_64|arm64] [--out DIR] [--build DIR] [--portable-build DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/dist
build=$root/build-release
portable=
case "$(uname -m)" in
  x86_64) native=x86_64 ;;
  aarch64) native=arm64 ;;
  *) native=$(uname -m) ;;
esac
arch=$native
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --portable-build) portable=${2:?--portable-build needs a folder}; shift 2 ;;
    --arch) arch=${2:?--arch needs x86_64 or arm64}; shift 2 ;;
    *) echo "release.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
fail() { echo "release.sh: FAILED: $*" >&2; exit 1; }
# The processor as the tarball names it, the machine as the wheel's tag does,
# the cpu as Node does; a build for another processor than this machine's
# through the toolchain file.
cross=()
case "$arch" in
  x86_64) machine=x86_64 cpu=x64 ;;
  arm64 | aarch64) arch=arm64 machine=aarch64 cpu=arm64 ;;
  *) fail "no release for processor '$arch' (x86_64 or arm64)" ;;
esac
if [ "$arch" != "$native" ]; then
  [ "$native" = x86_64 ] && [ "$arch" = arm64 ] || fail "cannot build for $arch on $native"
  cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
  portable=${portable:-$root/build-portable-$arch}
fi
portable=${portable:-$root/build-portable}
# Absolute, since the steps below run in other folders.
mkdir -p "$build" "$portable"
build=$(cd "$build" && pwd)
portable=$(cd "$portable" && pwd)

version=$(bash "$root/tools/check-versions.sh") || fail "the versions differ (above)"
name=vesk-capture-$version-linux-$arch
echo "== vesk-capture $version for linux-$arch into $out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-release.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# Only this release's files: an earlier version's would ride along in
# SHA256SUMS. This version's files for the other processor stay.
of_the_other_processor() {
  case "$1" in
    vesk-capture_"$version"_*.deb) [ "${#cross[@]}" -gt 0 ] ;;
    vesk-capture-"$version"-linux-*.tar.gz) [ "$1" != "$name.tar.gz" ] ;;
    vesk-capture-linux-*-"$version".tgz) [ "$1" != "vesk-capture-linux-$cpu-$version.tgz" ] ;;
    vesk_capture_client-"$version"-py3-none-manylinux_*.whl) case "$1" in *_"$machine".whl) false ;; esac ;;
    *) false ;;
  esac
}
for f in "$out"/vesk-capture_*.deb "$out"/vesk-capture-*.tar.gz "$out"/vesk-capture-client-*.tgz \
  "$out"/vesk-capture-linux-*.tgz "$out"/vesk_capture_client-*.whl "$out"/SHA256SUMS; do
  [ -e "$f" ] || continue
  of_the_other_processor "$(basename "$f")" || rm -f -- "$f"
done

if [ "${#cross[@]}" -eq 0 ]; then
  echo "== the tool (lean Release build in $build, portable build in $portable)"
  bash "$root/tools/build.sh" --lean "$build" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
else
  echo "== the tool for $arch (portable build in $portable)"
fi
bash "$root/tools/build.sh" --portable "$portable" "${cross[@]}" >"$work/portable.log" 2>&1 ||
  { tail -n 40 "$work/portable.log"; fail "portable build"; }

if [ "${#cross[@]}" -eq 0 ]; then
  echo "== Debian package"
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
  cp "$work"/deb/vesk-capture_"$version"_*.deb "$out/" || fail "cpack made no package of version $version"
fi

echo "== tarball"
cmake --install "$portable" --prefix "$work/install" --strip >/dev/null
mkdir -p "$work/$name/bin" "$work/$name/share/man/man1" "$work/$name/share/applications"
cp "$work/install/bin/vesk-capture" "$work/$name/bin/"
cp "$work/install/share/man/man1/vesk-capture.1.gz" "$work/$name/share/man/man1/"
# The desktop entry names the tool where the README's install puts it.
sed -e "s|@VESK_INSTALLED_BINARY@|/usr/local/bin/vesk-capture|" "$root/packaging/vesk-capture.desktop.in" \
  >"$work/$name/share/applications/vesk-capture.desktop"
cp "$root/LICENSE" "$work/$name/LICENSE"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" "$root/packaging/README.tarball" >"$work/$name/README"
# Owner, order and times fixed, so that one version's tarball has one content.
stamp=$(git -C "$root" log -1 --format=%cI 2>/dev/null || date -u +%Y-%m-%dT%H:%M:%SZ)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$stamp" -C "$work" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"

# shellcheck source=tools/fresh-copy.sh
source "$root/tools/fresh-copy.sh"

echo "== Node client"
fresh_copy "$root" clients/node "$work/clone"
(cd "$work/clone/clients/node" && npm pack --pack-destination "$out" --loglevel=error >"$work/npm.log" 2>&1) ||
  { cat "$work/npm.log"; fail "npm pack"; }
[ -f "$out/vesk-capture-client-$version.tgz" ] || fail "npm pack made no vesk-capture-client-$version.tgz"
platform=$(bash "$root/tools/pack-node-platform.sh" "$work/install/bin/vesk-capture" "$out") || fail "the npm platform package"
case "$platform" in */vesk-capture-linux-"$cpu"-"$version".tgz) ;; *) fail "the npm platform package is $platform, not linux-$cpu of $version" ;; esac

echo "== Python client"
# The pure wheel, and the platform wheel with the stripped portable tool inside.
bash "$root/tools/python-wheel.sh" "$out" >/dev/null || fail "the pure wheel"
bash "$root/tools/python-wheel.sh" "$out" "$work/install/bin/vesk-capture" >/dev/null || fail "the platform wheel"
for w in any "manylinux_*_$machine"; do
  # shellcheck disable=SC2086 # the pattern is meant to expand
  ls "$out"/vesk_capture_client-"$version"-py3-none-$w.whl >/dev/null 2>&1 ||
    fail "no vesk_capture_client-$version-py3-none-$w.whl"
done

shopt -s nullglob  # no .deb in a release made for the other processor only
(cd "$out" && sha256sum -- *.deb *.tar.gz *.tgz *.whl >SHA256SUMS)
echo "== $out"
(cd "$out" && ls -l -- *.deb *.tar.gz *.tgz *.whl SHA256SUMS)
