#!/usr/bin/env bash
# Tests what a user installs, from a configured and built tree:
#   - `cmake --install --strip` puts exactly the tool (stripped, hardened), its
#     compressed manual page, the licence and the changelog under the prefix
#     (no test helpers, no benchmarks);
#   - `cpack -G DEB` makes a package whose Depends dpkg-shlibdeps computed,
#     which `lintian --pedantic` passes without an error or warning;
#   - `apt-get install ./vesk-capture_*.deb` into a fresh Debian 12 minbase
#     root file system works, and there `vesk-capture list` against an Xvfb
#     prints a valid line and `man vesk-capture` shows the page.
# Needs root (debootstrap, chroot, mounts). The minbase root is debootstrapped
# once and kept as BUILD_DIR/debian-root/bookworm-minbase.tar for later runs.
#
#   tools/test-deb.sh [BUILD_DIR]    (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=tools/debian-root.sh
source "$root/tools/debian-root.sh"

fail() { echo "test-deb: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and mounts need it)"
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build tree"

work=$(mktemp -d /tmp/vesk-test-deb.XXXXXX)
chroot_dir=$work/root
cleanup() {
  # Xvfb may still run inside if a step failed.
  [ -f "$chroot_dir/tmp/xvfb.pid" ] && kill "$(cat "$chroot_dir/tmp/xvfb.pid")" 2>/dev/null
  debian_root_remove "$chroot_dir" && rm -rf -- "$work"
}
trap cleanup EXIT

echo "== cmake --install"
cmake --install "$build" --prefix "$work/staging" --strip >/dev/null
got=$(cd "$work/staging" && find . -type f -o -type l | sort | tr '\n' ' ')
want="./bin/vesk-capture ./share/doc/vesk-capture/changelog.gz ./share/doc/vesk-capture/copyright ./share/man/man1/vesk-capture.1.gz "
[ "$got" = "$want" ] || fail "cmake --install installed: $got (expected: $want)"
echo "installed: $got"
tool=$work/staging/bin/vesk-capture
# Each listing is read whole before it is searched: grep -q would stop
# reading early and, under pipefail, fail the pipeline.
sections=$(readelf -SW "$tool") && headers=$(readelf -lW "$tool") && dynamic=$(readelf -dW "$tool") &&
  symbols=$(readelf --dyn-syms -W "$tool") || fail "readelf of the installed tool"
grep -q '\.debug_info' <<<"$sections" && fail "cmake --install --strip left debugging information in the tool"
grep -q GNU_RELRO <<<"$headers" || fail "the tool has no read-only relocations (-z relro)"
grep -q 'FLAGS.*NOW' <<<"$dynamic" || fail "the tool's symbols are not bound at start (-z now)"
grep -q __stack_chk_fail <<<"$symbols" || fail "the tool is built without the stack protector"
grep -q '_chk@' <<<"$symbols" || fail "the tool is built without _FORTIFY_SOURCE"
echo "stripped; relro, bind-now, stack protector and fortified calls present"

echo "== cpack -G DEB"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/vesk-capture_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
for lib in libc6 libstdc++6 libxcb1 libpulse0 libturbojpeg0 libjpeg62-turbo; do
  case ", $depends," in *", $lib "* | *", $lib,"*) ;; *) fail "Depends lacks $lib (dpkg-shlibdeps did not run?)" ;; esac
done
# Loaded at run time by the backends that use them: recommended, not needed.
for lib in libwayland-client libpipewire-0.3 libgio-2.0 libgobject-2.0 libglib-2.0; do
  case " $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')" in
    *" $lib."*) fail "the tool needs $lib at start: $(grep NEEDED <<<"$dynamic")" ;;
  esac
done
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[ "$contents" = "./usr/bin/vesk-capture ./usr/share/doc/vesk-capture/changelog.gz ./usr/share/doc/vesk-capture/copyright ./usr/share/man/man1/vesk-capture.1.gz " ] ||
  fail "the package holds: $contents"
recommends=$(dpkg-deb -f "$deb" Recommends)
[ -n "$recommends" ] || fail "the package recommends no audio server"
for lib in libwayland-client0 libpipewire-0.3-0 libglib2.0-0; do
  case ", $depends," in *", $lib "* | *", $lib,"*) fail "Depends lists $lib, which the tool loads only when needed" ;; esac
  case ", $recommends," in *", $lib "* | *", $lib,"*) ;; *) fail "Recommends lacks $lib: $recommends" ;; esac
done
# Errors and warnings fail; information tags (I:) are printed only. As root
# lintian warns about running as root on standard error, which is not a tag.
lintian --pedantic --info --no-tag-display-limit "$deb" >"$work/lintian.log" 2>"$work/lintian.err" || true
cat "$work/lintian.log"
grep -qE '^[EWX]: ' "$work/lintian.log" && fail "lintian reports errors or warnings (above)"
echo "lintian --pedantic: no errors or warnings"

echo "== a fresh Debian 12 root file system"
t0=$(date +%s)
debian_root_make "$chroot_dir" "$build/debian-root/bookworm-minbase.tar"
debian_root_mount "$chroot_dir"
echo "root file system ready ($(($(date +%s) - t0)) s)"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update in the root"; }
cp "$deb" "$chroot_dir/tmp/"
# Without what it only recommends: the X11 list below runs without the
# Wayland and screen-cast libraries.
in_root sh -c "cd /tmp && apt-get install -y -q --no-install-recommends ./$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install ./$(basename "$deb")"; }
for absent in libwayland-client0 libpipewire-0.3-0 libglib2.0-0; do
  in_root dpkg -s "$absent" >/dev/null 2>&1 && fail "$absent came with the package's dependencies"
done
echo "apt-get install ./$(basename "$deb"): $(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/apt.log")"
[ "$(in_root sh -c 'command -v vesk-capture')" = /usr/bin/vesk-capture ] || fail "vesk-capture is not /usr/bin/vesk-capture on PATH"
# What the checks below use, not what the package needs.
in_root apt-get install -y -q --no-install-recommends xvfb xauth man-db >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install xvfb man-db"; }

echo "== vesk-capture list against an Xvfb in the root"
# A network namespace of its own, so that its X socket cannot meet the host's.
unshare --net chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root sh -c '
  Xvfb :7 -screen 0 800x600x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  echo $! >/tmp/xvfb.pid
  i=0
  while [ ! -S /tmp/.X11-unix/X7 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  DISPLAY=:7 vesk-capture list >/tmp/list.json 2>/tmp/list.err
  echo $? >/tmp/list.status
  kill "$(cat /tmp/xvfb.pid)"
' || fail "running Xvfb and vesk-capture in the root: $(cat "$chroot_dir/tmp/xvfb.log" 2>/dev/null)"
[ "$(cat "$chroot_dir/tmp/list.status")" = 0 ] || fail "vesk-capture list exited $(cat "$chroot_dir/tmp/list.status"): $(cat "$chroot_dir/tmp/list.err")"
python3 - "$chroot_dir/tmp/list.json" <<'EOF' || fail "the list line"
import base64, json, sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\n') and data.count(b'\n') == 1, f'not one line: {data[:200]!r}'
r = json.loads(data)
assert r['ok'] is True and r['error'] == '' and r['permissionDenied'] is False, r
displays = [s for s in r['sources'] if s['kind'] == 'display']
assert [(d['width'], d['height']) for d in displays] == [(800, 600)], r['sources']
prefix = 'data:image/jpeg;base64,'
assert displays[0]['thumb'].startswith(prefix), displays[0]['thumb'][:40]
assert base64.b64decode(displays[0]['thumb'][len(prefix):])[:2] == b'\xff\xd8'
print(f"list: {displays[0]['title']} {displays[0]['width']}x{displays[0]['height']} with a JPEG thumbnail")
EOF

echo "== man vesk-capture in the root"
page=$(in_root env MANWIDTH=80 man vesk-capture 2>&1) || fail "man vesk-capture: $page"
for heading in NAME SYNOPSIS COMMANDS "PACKET FORMAT" "EXIT STATUS" ENVIRONMENT EXAMPLES; do
  grep -qx "$heading" <<<"$page" || fail "the manual page has no $heading section"
done
# The usage line whole, as the tool prints it (spacing as man lays it out aside).
usage='usage: vesk-capture list | stream <display|window> <id> <w> <h> <fps> <audio:0|1>'
grep -qF "$usage" <<<"$(tr -s ' \n' '  ' <<<"$page")" || fail "the manual page lacks the usage line"
echo "man: $(awk 'seen { sub(/^ +/, ""); print; exit } $0 == "NAME" { seen = 1 }' <<<"$page")"
echo "test-deb: the package installs and works in a fresh root file system"
