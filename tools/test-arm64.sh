#!/usr/bin/env bash
# Tests the 64-bit ARM release on this x86-64 machine, the arm64 programs run
# by qemu-aarch64-static in user mode (no binfmt needed):
#   1. `tools/release.sh --arch arm64` makes the arm64 tarball, npm platform
#      package and wheel; each carries the one tool, built for AArch64, which
#      runs (usage, status 2), needs no libyuv, libjpeg-turbo or libstdc++,
#      none of the libraries it loads at run time (libwayland-client,
#      libpipewire, GLib/GIO) and no glibc newer than 2.34; the package's manifest names os linux and cpu
#      arm64, the wheel is tagged manylinux_<glibc>_aarch64, and the client
#      asks for both platform packages; made into a folder that holds an
#      x86-64 release of this version, it keeps those files and lists them
#      in SHA256SUMS, and removes an earlier version's and its own old ones;
#   2. the tool holds none of the x86 vector loops and libyuv's NEON rows for
#      the scale and the JPEG colour conversion;
#   3. the backend tests of the pixel path (scale, opaque copy, JPEG
#      encoding), the frame pool and the libraries loaded at run time, built
#      for arm64 (in ARM_TEST_BUILD_DIR, default build-arm64), run under qemu;
#   4. end-to-end tests from the x86 build's test binaries (BUILD_DIR,
#      default build) against the tarball's arm64 tool under qemu, with the
#      x86 servers the tests start: on X11 (Xvfb, a window manager,
#      PulseAudio), under a headless sway with PipeWire, and under a headless
#      mutter with PipeWire and the portal: list, frames that decode to the
#      right pixels, the audio tone; an X11 stream maps none of the
#      libraries loaded at run time;
#   5. npm, installing for arm64 (--cpu arm64), puts the platform package
#      beside the client, which chooses its tool where process.arch is arm64;
#      pip, installing for manylinux_2_34_aarch64, takes the wheel, whose
#      client finds the tool inside it.
# Needs what `tools/install-deps.sh --arm64` installs, and the npm registry
# for the client's own dependency (@types/node).
#
#   tools/test-arm64.sh [BUILD_DIR [ARM_TEST_BUILD_DIR]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
build=$(cd "${1:-$root/build}" && pwd)
# Absolute: the steps below run in other folders.
armtests=${2:-$root/build-arm64}
mkdir -p "$armtests"
armtests=$(cd "$armtests" && pwd)
fail() { echo "test-arm64: FAILED: $*" >&2; exit 1; }
qemu=$(command -v qemu-aarch64-static) || fail "no qemu-aarch64-static (tools/install-deps.sh --arm64)"
command -v aarch64-linux-gnu-g++ >/dev/null || fail "no aarch64-linux-gnu-g++ (tools/install-deps.sh --arm64)"
for suite in e2e/vesk_e2e_tests e2e-wayland/vesk_e2e_wayland_tests e2e-gnome/vesk_gnome_tests; do
  [ -x "$build/tests/$suite" ] || fail "no end-to-end test binary at $build/tests/$suite (bash tools/build.sh $build)"
done
# The arm64 loader and libraries are in the multiarch folders under /.
run_arm() { "$qemu" -L / "$@"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-test-arm64.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
t0=$(date +%s)
took() { echo "($(($(date +%s) - t0)) s)"; }

echo "== 1. the arm64 release"
version=$(bash "$root/tools/check-versions.sh")
# The folder of an x86-64 release of this version, with files of an earlier
# version and an arm64 wheel of another glibc tag left over.
mkdir "$work/dist"
x86=("vesk-capture_${version}_amd64.deb" "vesk-capture-$version-linux-x86_64.tar.gz" "vesk-capture-linux-x64-$version.tgz"
  "vesk_capture_client-$version-py3-none-manylinux_2_34_x86_64.whl")
stale=(vesk-capture_0.0.1_amd64.deb vesk-capture-0.0.1-linux-arm64.tar.gz vesk-capture-linux-arm64-0.0.1.tgz
  vesk-capture-client-0.0.1.tgz "vesk_capture_client-$version-py3-none-manylinux_2_17_aarch64.whl")
for f in "${x86[@]}" "${stale[@]}"; do echo "$f" >"$work/dist/$f"; done
echo stale >"$work/dist/SHA256SUMS"
bash "$root/tools/release.sh" --arch arm64 --out "$work/dist" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "release.sh --arch arm64"; }
cd "$work/dist"
top=vesk-capture-$version-linux-arm64
platform=vesk-capture-linux-arm64-$version.tgz
client=vesk-capture-client-$version.tgz
wheel=$(ls vesk_capture_client-"$version"-py3-none-manylinux_*_aarch64.whl) || fail "no arm64 wheel"
want=$(printf '%s\n' "$top.tar.gz" "$client" "$platform" "vesk_capture_client-$version-py3-none-any.whl" "$wheel" \
  "${x86[@]}" | sort)
[ "$(ls | grep -v '^SHA256SUMS$' | sort)" = "$want" ] || fail "the release folder holds: $(ls | tr '\n' ' ')"
[ "$(awk '{ print $2 }' SHA256SUMS | sort)" = "$want" ] || fail "SHA256SUMS lists: $(cat SHA256SUMS)"
sha256sum --quiet -c SHA256SUMS || fail "a sum in SHA256SUMS is wrong"
for f in "${x86[@]}"; do [ "$(cat "$f")" = "$f" ] || fail "$f was made anew"; done
mkdir "$work/tar"
tar -xzf "$top.tar.gz" -C "$work/tar"
got=$(cd "$work/tar" && find . -type f | sort | tr '\n' ' ')
[ "$got" = "./$top/LICENSE ./$top/README ./$top/bin/vesk-capture ./$top/share/applications/vesk-capture.desktop ./$top/share/man/man1/vesk-capture.1.gz " ] ||
  fail "the tarball holds: $got"
tool=$work/tar/$top/bin/vesk-capture
machine=$(readelf -h "$tool" | sed -n 's/^ *Machine: *//p')
[ "$machine" = AArch64 ] || fail "the tarball's tool is built for '$machine'"
set +e
run_arm "$tool" >/dev/null 2>"$work/usage"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q '^usage: vesk-capture list' "$work/usage" ||
  fail "the arm64 tool does not run under qemu (status $status: $(cat "$work/usage"))"
needed=$(readelf -dW "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in libyuv libturbojpeg libjpeg libstdc++ libwayland-client libpipewire-0.3 libgio-2.0 libgobject-2.0 libglib-2.0; do
  case " $needed" in *" $lib."*) fail "the arm64 tool needs $lib: $needed" ;; esac
done
glibc=$(readelf -VW "$tool" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
[ -n "$glibc" ] && [ "$(printf '%s\n' "$glibc" GLIBC_2.34 | sort -V | tail -n 1)" = GLIBC_2.34 ] ||
  fail "the arm64 tool needs ${glibc:-no glibc}, not at most GLIBC_2.34"
echo "arm64 tool: needs $needed(glibc up to ${glibc#GLIBC_}), $(stat -c %s "$tool") bytes"
mkdir "$work/platform"
tar -xzf "$platform" -C "$work/platform"
node - "$work/platform/package/package.json" "$version" <<'JS' || fail "the arm64 npm platform package's manifest"
const [manifest, version] = process.argv.slice(2);
const p = JSON.parse(require('node:fs').readFileSync(manifest, 'utf8'));
const want = { name: 'vesk-capture-linux-arm64', version, os: ['linux'], cpu: ['arm64'] };
for (const [k, v] of Object.entries(want)) {
  if (JSON.stringify(p[k]) !== JSON.stringify(v)) throw new Error(`${k} is ${JSON.stringify(p[k])}, not ${JSON.stringify(v)}`);
}
JS
[ -x "$work/platform/package/bin/vesk-capture" ] && cmp -s "$work/platform/package/bin/vesk-capture" "$tool" ||
  fail "the arm64 npm platform package does not carry the tarball's tool, executable"
tar -xzOf "$client" package/package.json | node -e '
const deps = JSON.parse(require("fs").readFileSync(0)).optionalDependencies || {};
for (const cpu of ["x64", "arm64"]) {
  if (deps[`vesk-capture-linux-${cpu}`] !== process.argv[1]) throw new Error(`the client does not ask for vesk-capture-linux-${cpu} ${process.argv[1]}: ${JSON.stringify(deps)}`);
}' "$version" || fail "the npm client's optional dependencies"
tag=manylinux_$(echo "${glibc#GLIBC_}" | cut -d. -f1-2 | tr . _)_aarch64
[ "$wheel" = "vesk_capture_client-$version-py3-none-$tag.whl" ] || fail "the arm64 wheel is $wheel, not tagged $tag"
python3 - "$wheel" "$work/wheel-tool" <<'PY' || fail "the arm64 wheel's contents"
import shutil, sys, zipfile
wheel, tool = sys.argv[1:]
z = zipfile.ZipFile(wheel)
info = z.getinfo('vesk_capture/bin/vesk-capture')
assert (info.external_attr >> 16) & 0o111 == 0o111, 'the tool is not executable in the wheel'
with z.open(info) as src, open(tool, 'wb') as dst:
    shutil.copyfileobj(src, dst)
PY
cmp -s "$work/wheel-tool" "$tool" || fail "the arm64 wheel's tool is not the tarball's"
echo "release: $(ls | tr '\n' ' ')$(took)"

echo "== 2. x86 loops out, libyuv's NEON rows in"
unstripped=$root/build-portable-arm64/src/vesk-capture
symbols=$(aarch64-linux-gnu-nm -C "$unstripped")
x86=$(grep -E 'vesk::.*(Avx2|Ssse3|Sse2)' <<<"$symbols" || true)
[ -z "$x86" ] || fail "the arm64 tool holds x86 loops: $x86"
for row in ScaleARGBRowDown2Box_NEON ScaleARGBFilterCols_NEON InterpolateRow_NEON ARGBToYJRow_NEON ARGBToUVJRow_NEON; do
  grep -qE " T $row\$" <<<"$symbols" || fail "the arm64 tool has no $row"
done
echo "no x86 loops; libyuv's NEON scale and conversion rows linked $(took)"

echo "== 3. the backend tests of the pixel path, the frame pool and the loaded libraries on arm64 (in $armtests)"
# The release's build with the tests, of which only the pixel path's are built.
cmake -S "$root" -B "$armtests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DVESK_PORTABLE=ON -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=OFF -DVESK_WERROR=ON >"$work/armconf.log" 2>&1 ||
  { cat "$work/armconf.log"; fail "configuring the arm64 tests"; }
cmake --build "$armtests" -j "${VESK_BUILD_JOBS:-$(nproc)}" --target vesk_backend_tests >"$work/armtests.log" 2>&1 ||
  { tail -n 40 "$work/armtests.log"; fail "building the arm64 tests"; }
# Through a script that enters qemu again: a death test runs the test binary
# anew (its argv[0]), which without binfmt only qemu can start.
printf '#!/bin/sh\nexec %s -L / -0 "$0" %s "$@"\n' "$qemu" "$armtests/tests/vesk_backend_tests" >"$work/backend-tests"
chmod +x "$work/backend-tests"
"$work/backend-tests" --gtest_brief=1 \
  --gtest_filter='CapturePixels.*:Jpeg*:FramePool.*:Trampolines.*:*EachLibrary.*:*OpenFailure.*:OpenInto.*' \
  >"$work/pixels.log" 2>&1 || { cat "$work/pixels.log"; fail "the backend tests on arm64"; }
grep -E '^\[  PASSED  \]' "$work/pixels.log"
echo "$(took)"

echo "== 4. list, frames and the tone from the arm64 tool under qemu"
end_to_end() { # desktop, test binary, filter
  VESK_E2E_TOOL="$qemu -L / $tool" "$build/tests/$2" --gtest_brief=1 --gtest_filter="$3" >"$work/e2e-$1.log" 2>&1 ||
    { cat "$work/e2e-$1.log"; fail "the end-to-end tests on $1 against the arm64 tool"; }
  echo "$1: $(grep -E '^\[  PASSED  \]' "$work/e2e-$1.log")"
}
end_to_end X11 e2e/vesk_e2e_tests 'RuntimeLibraries.*:ListCommand.DescribesTheDisplayAndSuitableWindowsInOneJsonLine:Boxes/StreamDisplayReady.*:StreamDisplay.FramesStopWhileNothingChangesAndResumeOnRepaint:StreamDisplay.WorksOnAServerWithoutShmAndComposite:StreamWindow.FramesShowTheWindowItselfEvenWhenCovered:StreamAudio.CarriesTheToneAtItsLevel'
end_to_end sway e2e-wayland/vesk_e2e_wayland_tests 'WaylandList.ListsTheOutputAndSwaysWindowsFrontMostFirst:WaylandStream.DisplayFramesShowTheWindowAndTheBackgroundAndStopOnEndOfInput:WaylandStream.AudioFromPipeWireCarriesTheTone:WaylandFailure.ACompositorWithoutScreenCopiesAndNoXServer'
end_to_end GNOME e2e-gnome/vesk_gnome_tests 'GnomeList.TheVirtualMonitorWithAThumbnailOfWhatItShows:GnomeStream.FramesFollowTheScreenAStillScreenIsQuietAndTheCompositorsEndStopsIt:GnomeStream.AudioThroughPipeWiresPulseServerCarriesTheTone:GnomePortal.TheListOffersThePickerBesideTheMonitor'
echo "$(took)"

echo "== 5. npm and pip installing for arm64"
app=$work/host-app
mkdir "$app"
# npm refuses a tarball of another processor named on its command line even
# with --cpu arm64 (EBADPLATFORM against this machine's x64); --force takes
# it as an arm64 machine's npm does.
(cd "$app" && npm init -y >/dev/null &&
  npm install --cpu=arm64 --os=linux --force --no-audit --no-fund --loglevel=error "$work/dist/$client" \
    "$work/dist/$platform") \
  >"$work/npm.log" 2>&1 || { cat "$work/npm.log"; fail "npm install for arm64"; }
cmp -s "$app/node_modules/vesk-capture-linux-arm64/bin/vesk-capture" "$tool" ||
  fail "npm did not install the arm64 platform package's tool"
[ ! -e "$app/node_modules/vesk-capture-linux-x64" ] || fail "npm installed the x64 platform package for arm64"
# The client as it runs on an arm64 machine: process.arch says so.
node - "$app" <<'JS' || fail "the client does not choose the arm64 package's tool"
const path = require('node:path');
const app = process.argv[2];
Object.defineProperty(process, 'arch', { value: 'arm64' });
const { chooseBinary } = require(path.join(app, 'node_modules/vesk-capture-client/dist/src/defaults.js'));
const choice = chooseBinary(undefined, { PATH: '/usr/bin' });
const want = path.join(app, 'node_modules/vesk-capture-linux-arm64/bin/vesk-capture');
if (choice.from !== 'the package vesk-capture-linux-arm64' || choice.binary !== want) {
  throw new Error(`chose ${choice.binary} (${choice.from}), not ${want}`);
}
JS
python3 -m pip install --disable-pip-version-check -q --no-index --no-deps --only-binary=:all: \
  --platform "$tag" --target "$work/site" "$work/dist/$wheel" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; fail "pip install of the wheel for $tag"; }
found=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$work/site" python3 -c 'import vesk_capture._child as c; print(c.default_binary({}))')
[ "$found" = "$work/site/vesk_capture/bin/vesk-capture" ] && cmp -s "$found" "$tool" ||
  fail "the wheel's client finds $found, not the tool inside it"
echo "npm: the client chooses node_modules/vesk-capture-linux-arm64/bin/vesk-capture; pip: the wheel's tool $(took)"
echo "test-arm64: passed"
