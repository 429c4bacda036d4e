#!/usr/bin/env bash
# Starts a private demo desktop: an X server (Xvfb), a window manager
# (openbox), three animated vesk-test-window windows with UTF-8 titles and a
# private audio server (PulseAudio) whose null sink is the default and plays a
# 440 Hz tone. Everything lives in one new temporary directory and touches
# nothing of the rest of the system (no /root files, no system X or audio).
#
#   tools/demo-desktop.sh [--build-dir DIR] [--test-window PATH] [--size WxH]
#   tools/demo-desktop.sh --stop STATE_DIR
#
# On success it prints shell assignments to stdout, for `eval`:
#   export DISPLAY=... XAUTHORITY=... PULSE_SERVER=... (and the other PULSE_*)
#   VESK_DEMO_DIR=<state dir>  VESK_DEMO_WINDOWS="<xid> <xid> <xid>"
# The PIDs of everything it started are in <state dir>/pids; `--stop` ends
# them (by PID) and removes the directory. Progress goes to stderr.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
test_window=""
size="1280x720"
sink="vesk_demo"

say() { printf 'demo-desktop: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  local i
  for ((i = 0; i < tenths; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

stop_desktop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  if [ -f "$dir/pids" ]; then
    local pids pid i
    # Newest first: windows and the tone before the servers they use.
    mapfile -t pids < <(tac "$dir/pids")
    for pid in "${pids[@]}"; do
      kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
      for ((i = 0; i < 30; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  rm -rf -- "$dir"
}

if [ "${1:-}" = "--stop" ]; then
  [ $# -eq 2 ] || die "usage: $0 --stop STATE_DIR"
  case "$2" in
    */vesk-demo.*) stop_desktop "$2" ;;
    *) die "not a demo desktop directory: $2" ;;
  esac
  exit 0
fi

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir)
      build_dir=$2
      shift 2
      ;;
    --test-window)
      test_window=$2
      shift 2
      ;;
    --size)
      size=$2
      shift 2
      ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
      exit 0
      ;;
    *) die "unknown argument: $1 (try --help)" ;;
  esac
done
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || die "--size takes WxH"
[ -n "$test_window" ] || test_window="$build_dir/tools/test-window/vesk-test-window"
[ -x "$test_window" ] || die "no vesk-test-window at $test_window (build first: bash tools/build.sh)"
for tool in Xvfb xauth xprop openbox pulseaudio pactl paplay python3 od; do
  command -v "$tool" >/dev/null || die "$tool is missing (run: bash tools/install-deps.sh)"
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
: >"$dir/pids"
started=0
cleanup_on_failure() {
  if [ "$started" -eq 0 ]; then
    say "start-up failed; logs were in $dir"
    for log in "$dir"/*.log; do
      [ -s "$log" ] && { say "--- $log"; tail -n 20 "$log" >&2; }
    done
    stop_desktop "$dir"
  fi
}
trap cleanup_on_failure EXIT

remember() { echo "$1" >>"$dir/pids"; }

# X server: it picks a free display number itself and writes it to fd 3. It
# accepts every cookie of its -auth file; clients look theirs up by number.
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
xauth -q -f "$dir/xvfb.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset -auth "$dir/xvfb.auth" \
  +extension RANDR +extension Composite +extension MIT-SHM \
  3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
remember $!
wait_for 100 grep -q '^[0-9]' "$dir/display" || die "Xvfb did not start"
display=":$(head -n 1 "$dir/display")"
xauth -q -f "$dir/xauthority" add "$display" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
export DISPLAY="$display" XAUTHORITY="$dir/xauthority"
# A Wayland compositor named in the caller's session would be captured instead.
unset WAYLAND_DISPLAY
say "X server $DISPLAY ($size)"

mkdir -p "$dir/home"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
  openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &
remember $!
wait_for 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || die "openbox did not start"
say "window manager openbox"

# Audio server, as root too: the normal mode in the foreground, with its
# runtime directory and socket in the state directory.
pulse="$dir/pulse"
mkdir -p "$pulse" "$dir/pulse-home"
HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$pulse" PULSE_RUNTIME_PATH="$pulse" PULSE_STATE_PATH="$pulse" \
  DBUS_SESSION_BUS_ADDRESS=disabled: \
  pulseaudio --daemonize=no --system=no -n --use-pid-file=no --exit-idle-time=-1 --realtime=no \
  --high-priority=no --disallow-exit \
  -L "module-native-protocol-unix socket=$pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=$sink format=float32le rate=48000 channels=2" \
  </dev/null >"$dir/pulseaudio.log" 2>&1 &
remember $!
printf 'autospawn = no\n' >"$dir/pulse-client.conf"
export PULSE_SERVER="unix:$pulse/native" PULSE_RUNTIME_PATH="$pulse" PULSE_COOKIE="$pulse/cookie" \
  PULSE_CLIENTCONFIG="$dir/pulse-client.conf"
wait_for 100 pactl info || die "pulseaudio did not start"
pactl set-default-sink "$sink"
say "audio server with default sink $sink"

# The tone: 10 s of a 440 Hz sine at amplitude 0.3, played over and over.
python3 - "$dir/tone.wav" <<'PY'
import math, struct, sys
rate, seconds, amp = 48000, 10, 0.3
frames = rate * seconds
data = bytearray()
for i in range(frames):
    v = struct.pack('<f', amp * math.sin(2 * math.pi * 440 * i / rate))
    data += v + v
with open(sys.argv[1], 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', 4 + 26 + 12 + 8 + len(data)) + b'WAVE')
    f.write(b'fmt ' + struct.pack('<IHHIIHHH', 18, 3, 2, rate, rate * 8, 8, 32, 0))
    f.write(b'fact' + struct.pack('<II', 4, frames))
    f.write(b'data' + struct.pack('<I', len(data)) + data)
PY
(
  trap 'kill "$player" 2>/dev/null; exit 0' TERM
  while :; do
    paplay -d "$sink" "$dir/tone.wav" &
    player=$!
    wait "$player" || exit 1
  done
) </dev/null >"$dir/tone.log" 2>&1 &
remember $!
say "tone 440 Hz playing"

# Three windows, each with moving content so that damage-driven capture
# always has something new.
windows=()
open_window() {
  local n=$1
  shift
  "$test_window" --animate --ignore-stdin "$@" </dev/null >"$dir/window-$n.out" 2>"$dir/window-$n.log" &
  remember $!
  wait_for 100 grep -q '^mapped ' "$dir/window-$n.out" || die "window $n did not appear"
  windows+=("$(awk '/^mapped /{print $2; exit}' "$dir/window-$n.out")")
}
open_window 1 --title "Grüße — 日本語 ✓" --class vesk-demo-utf8 --color c04030 --geometry 640x400+40+40
open_window 2 --title "Démo: éléphant 🐘" --class vesk-demo-emoji --color 30a050 --geometry 560x360+680+60
open_window 3 --title "Plain ASCII window" --class vesk-demo-plain --color 3050c0 --geometry 720x200+260+500
say "windows ${windows[*]}"

started=1
trap - EXIT
cat <<OUT
unset WAYLAND_DISPLAY
export DISPLAY='$DISPLAY'
export XAUTHORITY='$XAUTHORITY'
export PULSE_SERVER='$PULSE_SERVER'
export PULSE_RUNTIME_PATH='$PULSE_RUNTIME_PATH'
export PULSE_COOKIE='$PULSE_COOKIE'
export PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'
VESK_DEMO_DIR='$dir'
VESK_DEMO_WINDOWS='${windows[*]}'
# PIDs: $dir/pids
# stop with: $root/tools/demo-desktop.sh --stop '$dir'
OUT
