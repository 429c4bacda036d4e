#!/usr/bin/env bash
# Tests the two npm tarballs of a release as a host developer meets them, on
# a fresh Debian 12 minbase root file system with Debian's nodejs and npm and
# the desktop libraries the tool needs at start (libxcb and libpulse), but no
# compiler, none of the libraries the portable tool carries inside (libyuv,
# libjpeg-turbo, libstdc++) and none of those it loads only for Wayland, GNOME
# and the portal (libwayland-client, libpipewire, GLib): in a fresh project, `npm install` of the client tarball and the
# platform package's tarball, without a network (the client's one dependency,
# @types/node, is given as a tarball fetched on the host), then with no
# `binary` option, no $VESK_CAPTURE_PATH and no vesk-capture on PATH,
# listSources() and 20 frames of a stream of the display of an Xvfb in the
# root; then the tool on a Wayland session whose candidates lack their
# libraries names each missing one and falls back to the X server. Needs root. The minbase root is made once (as tools/test-deb.sh does)
# and the root with its packages installed is kept beside it, named by its
# package list, in CACHE_DIR.
#
#   tools/test-npm-root.sh CLIENT_TGZ PLATFORM_TGZ CACHE_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help | "")
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
  [ -n "${1:-}" ] && exit 0 || exit 2
  ;;
esac
# shellcheck source=tools/debian-root.sh
source "$root/tools/debian-root.sh"
fail() { echo "test-npm-root: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (chroot and mounts need it)"
client=$(realpath "${1:?}")
platform=$(realpath "${2:?test-npm-root: PLATFORM_TGZ is missing}")
cache=${3:?test-npm-root: CACHE_DIR is missing}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
t0=$(date +%s)

work=$(mktemp -d /tmp/vesk-test-npm-root.XXXXXX)
chroot_dir=$work/root
cleanup() {
  [ -f "$chroot_dir/tmp/xvfb.pid" ] && kill "$(cat "$chroot_dir/tmp/xvfb.pid")" 2>/dev/null
  debian_root_remove "$chroot_dir" && rm -rf -- "$work"
}
trap cleanup EXIT

# What the test runs with (nodejs, npm, Xvfb, xsetroot to keep the screen
# changing: a still X11 screen sends no frames) and the libraries the tool
# needs at load time: libxcb and its extensions and libpulse.
packages="nodejs npm xvfb xauth x11-xserver-utils libxcb1 libxcb-shm0 libxcb-xfixes0 libxcb-randr0 libxcb-composite0 libxcb-damage0
  libpulse0"
prepared=$cache/bookworm-npm-$(printf '%s' "$packages" | sha256sum | cut -c1-12).tar
if [ -s "$prepared" ]; then
  debian_root_make "$chroot_dir" "$prepared"
  debian_root_mount "$chroot_dir"
else
  debian_root_make "$chroot_dir" "$cache/bookworm-minbase.tar"
  debian_root_mount "$chroot_dir"
  in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }
  # shellcheck disable=SC2086 # the list is words
  { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends $packages &&
    in_root apt-get clean; } >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; fail "apt-get install in the root"; }
  debian_root_unmount "$chroot_dir"
  # One prepared root at a time: those of other package lists are stale.
  find "$cache" -maxdepth 1 -name 'bookworm-npm-*.tar' ! -name "$(basename "$prepared")" -delete
  tar -cf "$prepared.tmp" -C "$chroot_dir" . && mv "$prepared.tmp" "$prepared"
  debian_root_mount "$chroot_dir"
fi
# (libstdc++ is in every Debian root: apt needs it; test-release.sh checks that the tool does not.)
for lib in libyuv libturbojpeg libjpeg libwayland-client libpipewire-0.3 libglib-2.0 libgio-2.0 gcc cc c++; do
  [ -z "$(chroot "$chroot_dir" sh -c "ls /usr/lib/x86_64-linux-gnu/$lib.so* /usr/bin/$lib 2>/dev/null")" ] ||
    fail "the root has $lib, which the portable tool must not need"
done
echo "root file system with nodejs $(chroot "$chroot_dir" node --version) ready ($(($(date +%s) - t0)) s)"

# The client's one dependency, @types/node (and its own, undici-types), as
# tarballs of the versions an online install of the two tarballs picks on the
# host; in the root they are installed beside the two from those files.
mkdir "$work/host-app" "$work/deps"
(cd "$work/host-app" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --loglevel=error "$client" "$platform" &&
  for dep in @types/node undici-types; do
    npm pack --pack-destination "$work/deps" --loglevel=error "$dep@$(node -p "require('$dep/package.json').version")"
  done) >"$work/npm.log" 2>&1 || { cat "$work/npm.log"; fail "npm install of the tarballs on the host"; }
[ "$(readlink -f "$work/host-app/node_modules/vesk-capture-linux-x64/bin/vesk-capture")" != "" ] ||
  fail "npm install on the host did not install the platform package"
mkdir "$chroot_dir/tmp/tarballs"
cp "$client" "$platform" "$work"/deps/*.tgz "$chroot_dir/tmp/tarballs/"
mkdir "$chroot_dir/tmp/app"
cat >"$chroot_dir/tmp/app/capture.mjs" <<'JS'
import { listSources, startStream } from 'vesk-capture-client';
const r = await listSources();
const display = r.ok && r.sources.find((s) => s.kind === 'display');
if (!display) throw new Error(`no display: ${JSON.stringify(r).slice(0, 300)}`);
console.log(`list: ${display.title} ${display.width}x${display.height}`);
const stream = startStream(display, { maxWidth: 640, maxHeight: 360, fps: 30 });
const ready = await stream.whenReady();
let frames = 0;
for await (const jpeg of stream.frames()) {
  if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8 || jpeg[jpeg.length - 2] !== 0xff || jpeg[jpeg.length - 1] !== 0xd9) {
    throw new Error(`frame ${frames} is not a JPEG image`);
  }
  if (++frames === 20) break;
}
const end = await stream.stop();
if (end.reason.type !== 'stopped-by-host') throw new Error(`the stream ended: ${JSON.stringify(end.reason)}`);
console.log(`stream: ${frames} JPEG frames of ${ready.width}x${ready.height}, then ${end.reason.type}`);
JS

echo "== npm install and a capture in the root, without a network"
# A network namespace of its own: npm cannot reach a registry, and the X
# socket cannot meet the host's.
unshare --net chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 sh -c '
  set -e
  ! command -v vesk-capture >/dev/null || { echo "vesk-capture is on PATH in the root" >&2; exit 1; }
  cd /tmp/app
  npm init -y >/dev/null
  npm install --offline --no-audit --no-fund --loglevel=error /tmp/tarballs/*.tgz >/tmp/install.log 2>&1 ||
    { cat /tmp/install.log; exit 1; }
  Xvfb :7 -screen 0 800x600x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  echo $! >/tmp/xvfb.pid
  i=0
  while [ ! -S /tmp/.X11-unix/X7 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  export DISPLAY=:7
  (while :; do xsetroot -solid red; sleep 0.02; xsetroot -solid blue; sleep 0.02; done) &
  painter=$!
  node capture.mjs
  # A Wayland session: a compositor and a bus are named, and the candidates
  # lack their libraries: the X server (an Xvfb, no Xwayland) serves, and
  # without one the list fails with every reason.
  tool=node_modules/vesk-capture-linux-x64/bin/vesk-capture
  WAYLAND_DISPLAY=wayland-7 XDG_RUNTIME_DIR=/tmp DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-bus "$tool" list \
    >/tmp/wayland-x11.json 2>&1 || true
  DISPLAY= WAYLAND_DISPLAY=wayland-7 XDG_RUNTIME_DIR=/tmp DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-bus "$tool" list \
    >/tmp/wayland-none.json 2>&1 || true
  kill $painter
  kill "$(cat /tmp/xvfb.pid)"
' || fail "npm install and capture in the root (Xvfb: $(cat "$chroot_dir/tmp/xvfb.log" 2>/dev/null | tail -n 3))"
python3 - "$chroot_dir/tmp/wayland-x11.json" "$chroot_dir/tmp/wayland-none.json" <<'PY' || fail "a Wayland session without the libraries"
import json, sys
with_x, without = (json.loads(open(p).read()) for p in sys.argv[1:])
reasons = ['wlroots: libwayland-client.so.0: cannot open shared object file',
           'GNOME: libpipewire-0.3.so.0: cannot open shared object file',
           'the ScreenCast portal: libpipewire-0.3.so.0: cannot open shared object file']
assert with_x['ok'] and any(s['kind'] == 'display' for s in with_x['sources']), str(with_x)[:300]
assert not without['ok'], without
for reason in reasons:
    assert reason in without['error'], f'{reason!r} not in {without["error"]!r}'
print('a Wayland session without the libraries: X11 serves; without X11 the error names them:', without['error'][:160])
PY
echo "test-npm-root: the npm tarballs install and capture in a fresh root ($(($(date +%s) - t0)) s)"
