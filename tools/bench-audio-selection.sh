#!/usr/bin/env bash
# CPU of the audio selections: the tool streams one display of the private
# demo desktop (tools/demo-desktop.sh: its own X server, audio server and a
# 440 Hz tone) at 320x180, 5 fps, for a while in each of four ways: without
# audio, with VESK_CAPTURE_AUDIO unset (system: the sink's monitor), and with
# exclude: and only: of a second player (1000 Hz, under a shell of its own).
# For each it prints the tool's CPU time (user + system, from /usr/bin/time),
# the audio server's (from /proc), and the seconds of audio delivered; the
# audio's own cost is the difference to the run without audio.
#
#   tools/bench-audio-selection.sh [--build-dir DIR] [--seconds N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--seconds N]" >&2; exit 2 ;;
  esac
done
tool="$build_dir/src/vesk-capture"
[ -x "$tool" ] || { echo "no $tool: build first (tools/build.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

eval "$(bash "$root/tools/demo-desktop.sh" --build-dir "$build_dir")"
player=""
finish() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  bash "$root/tools/demo-desktop.sh" --stop "$VESK_DEMO_DIR"
}
trap finish EXIT

# 1000 Hz at 48 kHz is 48 samples a cycle: one cycle, repeated.
python3 - "$VESK_DEMO_DIR/1000.wav" $((seconds * 4 + 10)) <<'EOF'
import math, struct, sys, wave
cycle = b"".join(struct.pack("<hh", v, v) for v in
                 (int(0.3 * 32767 * math.sin(2 * math.pi * i / 48)) for i in range(48)))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(cycle * (1000 * int(sys.argv[2])))
EOF
sh -c "paplay -d vesk_demo '$VESK_DEMO_DIR/1000.wav' & wait" >/dev/null 2>&1 &
player=$!
sleep 1
server=""
while read -r p; do
  if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = pulseaudio ]; then server=$p; fi
done <"$VESK_DEMO_DIR/pids"
[ -n "$server" ] || { echo "no audio server among the demo's processes" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
server_cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$server/stat"; }

# Counts the seconds of audio in a packet stream on standard input.
count_audio='
import sys
data = sys.stdin.buffer
audio = 0
while True:
    head = data.read(5)
    if len(head) < 5: break
    n = int.from_bytes(head[1:5], "little")
    body = data.read(n)
    if head[0] == 2: audio += n
print("%.2f" % (audio / 8 / 48000))
'

printf '%-8s %10s %12s %9s %26s %28s\n' mode tool-cpu-s server-cpu-s audio-s "tool ms/audio-s over none" "server ms/audio-s over none"
none_tool=0
none_server=0
for mode in none system "exclude:$player" "only:$player"; do
  audio=1
  env_args=()
  case "$mode" in
    none) audio=0 ;;
    system) ;;
    *) env_args=("VESK_CAPTURE_AUDIO=$mode") ;;
  esac
  before=$(server_cpu)
  out=$( { sleep "$seconds"; } | env "${env_args[@]}" /usr/bin/time -f '%U %S' -o "$VESK_DEMO_DIR/time" \
    "$tool" stream display 0 320 180 5 "$audio" 2>/dev/null | python3 -c "$count_audio")
  after=$(server_cpu)
  read -r user sys <"$VESK_DEMO_DIR/time"
  line=$(awk -v m="${mode%%:*}" -v u="$user" -v s="$sys" -v b="$before" -v a="$after" -v o="$out" \
    -v nt="$none_tool" -v ns="$none_server" 'BEGIN {
    c = u + s; d = a - b
    pt = (o > 0) ? sprintf("%.2f", 1000 * (c - nt) / o) : "-"
    ps = (o > 0) ? sprintf("%.2f", 1000 * (d - ns) / o) : "-"
    printf "%-8s %10.2f %12.2f %9.2f %26s %28s %.3f %.3f\n", m, c, d, o, pt, ps, c, d }')
  echo "${line% * *}"
  if [ "$mode" = none ]; then
    none_tool=$(awk '{ print $(NF-1) }' <<<"$line")
    none_server=$(awk '{ print $NF }' <<<"$line")
  fi
done
