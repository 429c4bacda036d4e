#!/usr/bin/env bash
# The Python platform wheel as a host developer meets it on a fresh machine:
# a fresh Debian 12 minbase root file system with Debian's python3-venv, an
# Xvfb, xsetroot and the desktop libraries the portable tool needs at start
# (libxcb* and libpulse0), but no build tools, none of the libraries the tool
# carries (libyuv0, libturbojpeg0, libjpeg62-turbo) and none of those it loads
# only for Wayland, GNOME and the portal; there
# `pip install` of the wheel, offline, into a plain virtual environment, then
# with no binary argument, no $VESK_CAPTURE_PATH and no vesk-capture on PATH,
# list the sources and read 20 frames under the Xvfb
# (tools/python-wheel-smoke.py). Needs root (debootstrap, chroot, mounts).
# The minbase root is cached as PORTABLE_BUILD_DIR/debian-root/bookworm-minbase.tar.
#
#   tools/test-wheel-root.sh [PORTABLE_BUILD_DIR]    (default build-portable)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
portable=$(cd "${1:-$root/build-portable}" && pwd)
# shellcheck source=tools/debian-root.sh
source "$root/tools/debian-root.sh"
fail() { echo "test-wheel-root: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and mounts need it)"
tool=$portable/src/vesk-capture
[ -x "$tool" ] || fail "no portable tool at $tool (bash tools/build.sh --portable $portable)"

work=$(mktemp -d /tmp/vesk-test-wheel-root.XXXXXX)
chroot_dir=$work/root
cleanup() {
  [ -f "$chroot_dir/tmp/xvfb.pid" ] && kill "$(cat "$chroot_dir/tmp/xvfb.pid")" 2>/dev/null
  debian_root_remove "$chroot_dir" && rm -rf -- "$work"
}
trap cleanup EXIT
t0=$(date +%s)

echo "== the platform wheel"
strip -o "$work/vesk-capture" "$tool"
wheel=$(bash "$root/tools/python-wheel.sh" "$work/wheel" "$work/vesk-capture") || fail "building the wheel"
echo "$(basename "$wheel"): $(stat -c %s "$wheel") bytes"

echo "== a fresh Debian 12 root file system"
debian_root_make "$chroot_dir" "$portable/debian-root/bookworm-minbase.tar"
debian_root_mount "$chroot_dir"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update in the root"; }
libraries=$(readelf -dW "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "the tool needs: $libraries"
in_root apt-get install -y -q --no-install-recommends python3-venv xvfb x11-xserver-utils \
  libxcb1 libxcb-randr0 libxcb-shm0 libxcb-composite0 libxcb-xfixes0 libxcb-damage0 libpulse0 >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install in the root"; }
for absent in libyuv0 libturbojpeg0 libjpeg62-turbo libwayland-client0 libpipewire-0.3-0 libglib2.0-0 gcc g++ \
  python3-setuptools python3-wheel; do
  in_root dpkg -s "$absent" >/dev/null 2>&1 && fail "$absent is installed in the root"
done
echo "root ready ($(($(date +%s) - t0)) s): no compiler, build backend, libyuv or libjpeg"

echo "== pip install into a plain virtual environment, offline"
mkdir -p "$chroot_dir/tmp/wheel"
cp "$wheel" "$chroot_dir/tmp/wheel/"
cp "$root/tools/python-wheel-smoke.py" "$chroot_dir/tmp/"
in_root sh -c "python3 -m venv /tmp/venv && /tmp/venv/bin/pip install --no-index --disable-pip-version-check -q /tmp/wheel/$(basename "$wheel")" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install of the wheel in the root"; }
packaged=$(in_root /tmp/venv/bin/python -c 'import vesk_capture._child as c; print(c.PACKAGED_BINARY)')
echo "installed; the tool at $packaged"

echo "== list and 20 frames under an Xvfb in the root"
# A network namespace of its own, so that its X socket cannot meet the host's.
unshare --net chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root sh -c '
  Xvfb :7 -screen 0 800x600x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  echo $! >/tmp/xvfb.pid
  i=0
  while [ ! -S /tmp/.X11-unix/X7 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  DISPLAY=:7 /tmp/venv/bin/python /tmp/python-wheel-smoke.py "$1" >/tmp/smoke.log 2>&1
  echo $? >/tmp/smoke.status
  kill "$(cat /tmp/xvfb.pid)"
' _ "$packaged" || fail "running Xvfb in the root: $(cat "$chroot_dir/tmp/xvfb.log" 2>/dev/null)"
cat "$chroot_dir/tmp/smoke.log"
[ "$(cat "$chroot_dir/tmp/smoke.status")" = 0 ] || fail "the wheel's first use in the root"
echo "test-wheel-root: the wheel installs and streams on a fresh Debian 12 root ($(($(date +%s) - t0)) s in all)"
