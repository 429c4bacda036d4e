#!/usr/bin/env bash
# Runs what a Debian 12 build made on the desktops of a newer release, in a
# root file system of Debian unstable (sway with wlroots 0.19, mutter and
# gnome-shell, xdg-desktop-portal with its GNOME backend, PipeWire with
# wireplumber and its pulse server): the root only runs, the host builds.
#   - the Wayland tests (ctest label wayland) against that sway and the GNOME
#     and portal tests (label gnome) against that mutter and portal, from the
#     host's build tree, mounted at its own path; none of them may skip there;
#   - the package cpack makes from the host's lean Release build installs
#     there with apt, and the installed tool lists a sway desktop and streams
#     its output with the right pixels.
# Needs root (debootstrap, chroot, mounts). The root with its packages is
# made once per machine and kept in $VESK_ROOT_CACHE (default
# /var/cache/vesk-capture), named by the release and the package list.
#
#   tools/test-newer-desktops.sh [BUILD_DIR] [RELEASE_BUILD_DIR]
#                                (default build and build-release)
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
build=$(cd "${1:-$project/build}" && pwd)
release=$(cd "${2:-$project/build-release}" && pwd)
# shellcheck source=tools/debian-root.sh
source "$project/tools/debian-root.sh"
fail() { echo "test-newer-desktops: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and mounts need it)"
[ -f "$build/CTestTestfile.cmake" ] || fail "$build is not a build tree with tests"
[ -f "$release/CPackConfig.cmake" ] || fail "$release is not a configured build tree"

suite=unstable
# The desktops and their test clients, what the tests run besides (ctest,
# gdbus, D-Bus and GLib for Python, djpeg), and the libraries the tool and
# the test programs load.
packages="sway swaybg foot fonts-dejavu-core weston xwayland xvfb xauth
  mutter gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome
  pipewire pipewire-pulse wireplumber pulseaudio-utils dbus dbus-user-session
  cmake libglib2.0-bin python3 python3-dbus python3-gi libjpeg-turbo-progs
  libxcb1 libxcb-randr0 libxcb-shm0 libxcb-composite0 libxcb-xfixes0 libxcb-damage0 libx11-xcb1
  libpulse0 libturbojpeg0 libjpeg62-turbo libyuv0 libsndfile1 libwayland-client0 libwayland-server0
  libpipewire-0.3-0t64 libglib2.0-0t64"
# shellcheck disable=SC2086 # the list is words
key=$(printf '%s\n' "$suite" $packages | sha256sum | cut -c1-12)
cache_dir=${VESK_ROOT_CACHE:-/var/cache/vesk-capture}
cache=$cache_dir/$suite-desktops-$key.tar
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d /tmp/vesk-newer-desktops.XXXXXX)
root=$work/root
# The host's trees inside the root, at their own paths (the build tree's
# test files name them): the sources read-only, the build tree writable for
# ctest's records.
binds=()
unbind() {
  local i
  for ((i = ${#binds[@]} - 1; i >= 0; i--)); do
    mountpoint -q "${binds[i]}" && { umount "${binds[i]}" 2>/dev/null || umount -l "${binds[i]}"; }
  done
  binds=()
}
# Every process still running in the root (the sway desktop, or what a
# failed step left) was started by this script.
end_root_processes() {
  local p pids=()
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids+=("${p#/proc/}")
  done
  [ "${#pids[@]}" -eq 0 ] || { kill "${pids[@]}" 2>/dev/null; sleep 1; kill -9 "${pids[@]}" 2>/dev/null; }
  return 0
}
cleanup() {
  end_root_processes
  unbind
  debian_root_remove "$root" && rm -rf -- "$work"
}
trap cleanup EXIT
in_root() { debian_root_run "$root" "$@"; }
bind() {
  local from=$1 mode=$2
  mkdir -p "$root$from"
  mount --bind "$from" "$root$from"
  binds+=("$root$from")
  [ "$mode" = ro ] && mount -o remount,bind,ro "$root$from"
  return 0
}

t0=$(date +%s)
if [ -s "$cache" ]; then
  mkdir -p "$root"
  tar -xf "$cache" -C "$root"
  debian_root_mount "$root"
  echo "== $suite root with the desktops, from $cache"
else
  DEBIAN_ROOT_SUITE=$suite debian_root_make "$root"
  # A mirror's copy of a moving release can be older than its Release file's
  # Valid-Until; this root only runs the tests.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99vesk-test-root"
  debian_root_mount "$root"
  echo "== $suite: the desktops and what the tests run"
  # shellcheck disable=SC2086 # the list is words
  { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends $packages &&
    in_root apt-get clean; } >"$work/apt.log" 2>&1 || { tail -n 40 "$work/apt.log"; fail "the packages of $suite"; }
  debian_root_unmount "$root"
  mkdir -p "$cache_dir"
  rm -f -- "$cache_dir/$suite"-desktops-*.tar
  tar -cf "$cache.tmp" -C "$root" . && mv "$cache.tmp" "$cache"
  debian_root_mount "$root"
fi
# Xwayland makes its socket here, as a user session's /tmp has it.
install -d -m 1777 "$root/tmp/.X11-unix"
versions=$(in_root dpkg-query -W -f '${Package} ${Version}\n' sway mutter gnome-shell xdg-desktop-portal \
  xdg-desktop-portal-gnome pipewire wireplumber 'libwlroots*' 2>&1) || fail "a desktop package is missing: $versions"
echo "root ready ($(($(date +%s) - t0)) s): $(tr '\n' ';' <<<"$versions")"

bind "$project" ro
bind "$build" rw

# Each label's tests, none skipped: on this release every protocol and
# service they look for is there (a disabled test, run by another one, is
# not a skip). EXCLUDE, a ctest -E expression, leaves out tests known to
# fail there for a reason of that release's; the stage prints it.
run_label() {
  local label=$1 exclude=${2:-} log=$work/$1.log
  echo "== the $label tests${exclude:+, except $exclude}"
  # A network namespace of its own: the X servers of the tests cannot meet
  # the host's through abstract sockets.
  in_root --own-network sh -c "cd '$build' && ctest --output-on-failure -j $jobs --timeout 300 -L '^$label\$' ${exclude:+-E '$exclude'}" >"$log" 2>&1 ||
    { tail -n 80 "$log"; fail "the $label tests on $suite"; }
  grep -E 'tests passed' "$log"
  if grep -qE '\(Skipped\)' "$log"; then
    grep -E '\(Skipped\)|\[  SKIPPED \]' "$log" | head -n 40
    fail "$label tests skipped on $suite (above)"
  fi
}
run_label wayland
# mutter 51 hides the pointer while its seat has no pointer device, as a
# headless one's has not (remote-desktop input is a virtual device), so its
# casts show no pointer, which these two look for.
run_label gnome '^gnome\.(GnomeService\.ThePointerIsPaintedInOnlyWhenTheConfigurationShowsIt|GnomeStream\.FramesFollowTheScreenAStillScreenIsQuietAndTheCompositorsEndStopsIt)$'
unbind

echo "== the Debian 12 package installed with apt"
(cd "$work" && cpack --config "$release/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/vesk-capture_*.deb)
cp "$deb" "$root/tmp/"
in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { tail -n 40 "$work/apt.log"; fail "apt-get install ./$(basename "$deb")"; }
echo "apt-get install ./$(basename "$deb"): $(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/apt.log")"

echo "== the installed tool on sway: list, and a stream of the output"
# A sway desktop of one colour with a window of another at a known place;
# sway runs as user 65534 (wlroots compositors refuse root or drop it).
in_root sh -c '
  set -e
  r=/tmp/sway-check
  mkdir -m 700 "$r" && chown 65534:65534 "$r"
  cat >"$r/config" <<EOF
output HEADLESS-1 resolution 1280x720 position 0,0 bg #203040 solid_color
default_border none
xwayland disable
for_window [app_id="vesk-red"] floating enable, resize set 400 300, move position 100 80
EOF
  nobody() { env -i PATH=/usr/bin:/bin HOME="$r" XDG_RUNTIME_DIR="$r" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  nobody env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$r/config" >"$r/sway.log" 2>&1 &
  i=0
  while [ ! -S "$r/wayland-1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -S "$r/wayland-1" ] || { cat "$r/sway.log"; exit 1; }
  # foot 1.26 and later name the colour section colors-dark.
  nobody env WAYLAND_DISPLAY=wayland-1 foot --app-id=vesk-red -T "vesk red" -o colors-dark.background=c04010 \
    -o "colors-dark.cursor=c04010 c04010" -o resize-by-cells=no sh -c "sleep 60" >"$r/foot.log" 2>&1 &
  export XDG_RUNTIME_DIR="$r" WAYLAND_DISPLAY=wayland-1
  SWAYSOCK=$(ls "$r"/sway-ipc.*.sock)
  export SWAYSOCK
  i=0
  until swaymsg -t get_tree 2>/dev/null | grep -q "\"app_id\": \"vesk-red\""; do
    sleep 0.1; i=$((i + 1)); [ $i -lt 100 ] || { cat "$r/foot.log"; exit 1; }
  done
  sleep 1
  vesk-capture list >"$r/list.json" 2>"$r/list.err"
' || fail "the sway desktop in the root: $(tail -n 20 "$root/tmp/sway-check/sway.log" 2>/dev/null)"
display=$(python3 - "$root/tmp/sway-check/list.json" <<'EOF'
import base64, json, sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\n') and data.count(b'\n') == 1, f'not one line: {data[:200]!r}'
r = json.loads(data)
assert r['ok'] is True and r['error'] == '', r
displays = [s for s in r['sources'] if s['kind'] == 'display']
windows = [s for s in r['sources'] if s['kind'] == 'window']
assert [(d['width'], d['height']) for d in displays] == [(1280, 720)], r['sources']
assert [w['title'] for w in windows] == ['vesk red'], r['sources']
prefix = 'data:image/jpeg;base64,'
for s in displays + windows:
    assert s['thumb'].startswith(prefix), s['thumb'][:40]
    assert base64.b64decode(s['thumb'][len(prefix):])[:2] == b'\xff\xd8'
print(displays[0]['id'])
print(f"list: {displays[0]['title']} 1280x720 and the window 'vesk red', each with a JPEG thumbnail", file=sys.stderr)
EOF
) || fail "the list line: $(cat "$root/tmp/sway-check/list.json" "$root/tmp/sway-check/list.err")"
in_root sh -c "
  export XDG_RUNTIME_DIR=/tmp/sway-check WAYLAND_DISPLAY=wayland-1
  SWAYSOCK=\$(ls /tmp/sway-check/sway-ipc.*.sock); export SWAYSOCK
  sleep 2 | vesk-capture stream display $display 1280 720 30 0 >/tmp/sway-check/stream.bin 2>/tmp/sway-check/stream.err
" || fail "vesk-capture stream: $(cat "$root/tmp/sway-check/stream.err")"
"$build/tools/packet_reader/vesk-packet-reader" --out "$root/tmp/sway-check/frames" --max-frames 1 \
  "$root/tmp/sway-check/stream.bin" >"$work/reader.log" || fail "the stream's packets: $(cat "$work/reader.log")"
[ -s "$root/tmp/sway-check/frames/frame-000001.jpg" ] || fail "the stream sent no frame: $(cat "$work/reader.log")"
in_root djpeg -pnm -outfile /tmp/sway-check/frame.ppm /tmp/sway-check/frames/frame-000001.jpg || fail "djpeg of the first frame"
python3 - "$root/tmp/sway-check/frame.ppm" <<'EOF' || fail "the first frame's pixels"
import sys
data = open(sys.argv[1], 'rb').read()
magic, w, h, depth, pixels = data.split(maxsplit=4)
assert (magic, int(w), int(h), int(depth)) == (b'P6', 1280, 720, 255), (magic, w, h, depth)
def at(x, y):
    i = (y * 1280 + x) * 3
    return tuple(pixels[i:i + 3])
for (x, y), want in {(300, 230): (0xc0, 0x40, 0x10), (1000, 600): (0x20, 0x30, 0x40)}.items():
    got = at(x, y)
    assert all(abs(g - e) <= 24 for g, e in zip(got, want)), f'({x}, {y}): {got}, expected {want}'
print('stream: the first frame shows the window and the background in their colours')
EOF
echo "test-newer-desktops: Wayland and GNOME tests and the package pass on $suite ($(($(date +%s) - t0)) s)"
