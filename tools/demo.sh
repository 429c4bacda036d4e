#!/usr/bin/env bash
# The demo: runs vesk-capture the way a host application does, on a private
# demo desktop (tools/demo-desktop.sh), and shows what came out.
#
#   tools/demo.sh [BUILD_DIR] [--capture PATH] [--test-window PATH]
#                 [--packet-reader PATH] [--out DIR] [--seconds N]
#
# It builds nothing (build first: bash tools/build.sh). BUILD_DIR defaults to
# build/ in the repository; the binaries are taken from there unless given.
# It lists the sources and saves every thumbnail as a JPEG file, streams the
# first display and one window for N seconds (default 3) each with audio,
# decodes each stream with vesk-packet-reader (JPEG frames and a WAV file;
# a small built-in reader when that tool is not built) and prints a summary
# with the paths of everything it saved (default out/demo/). Everything it
# started is ended when it exits, however it exits.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
capture=""
test_window=""
reader=""
out="$root/out/demo"
seconds=3

say() { printf '%s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --capture)
      capture=$2
      shift 2
      ;;
    --test-window)
      test_window=$2
      shift 2
      ;;
    --packet-reader)
      reader=$2
      shift 2
      ;;
    --out)
      out=$2
      shift 2
      ;;
    --seconds)
      seconds=$2
      shift 2
      ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) die "unknown option: $1 (try --help)" ;;
    *)
      build_dir=$1
      shift
      ;;
  esac
done
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then die "--seconds takes a whole number of seconds"; fi
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
[ -n "$capture" ] || capture="$build_dir/src/vesk-capture"
[ -n "$test_window" ] || test_window="$build_dir/tools/test-window/vesk-test-window"
[ -n "$reader" ] || reader="$build_dir/tools/packet_reader/vesk-packet-reader"
[ -x "$capture" ] || die "no vesk-capture at $capture (build first: bash tools/build.sh)"
# The demo desktop is an X server: a Wayland compositor named in the caller's
# session must not be captured instead.
unset WAYLAND_DISPLAY
[ -x "$test_window" ] || die "no vesk-test-window at $test_window (build first: bash tools/build.sh)"
command -v python3 >/dev/null || die "python3 is missing (run: bash tools/install-deps.sh)"
use_reader=0
[ -x "$reader" ] && use_reader=1

rm -rf -- "$out"
mkdir -p "$out/thumbs"
out=$(cd "$out" && pwd)

VESK_DEMO_DIR=""
finish() {
  if [ -n "$VESK_DEMO_DIR" ]; then
    bash "$root/tools/demo-desktop.sh" --stop "$VESK_DEMO_DIR" || true
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

say "== starting the demo desktop"
assignments=$(bash "$root/tools/demo-desktop.sh" --test-window "$test_window")
eval "$assignments"
say "desktop: DISPLAY=$DISPLAY, windows $VESK_DEMO_WINDOWS, state in $VESK_DEMO_DIR"

failures=0

# --- list --------------------------------------------------------------------
say ""
say "== vesk-capture list"
list_status=0
"$capture" list </dev/null >"$out/list.json" 2>"$out/list.stderr" || list_status=$?
if [ "$list_status" -ne 0 ] || [ -s "$out/list.stderr" ]; then
  say "list: exit status $list_status, stderr: $(head -c 300 "$out/list.stderr")"
  failures=$((failures + 1))
fi
# Prints one line per source and saves its thumbnail; the last line names the
# first display and the first window for the streams.
list_summary=$(
  python3 - "$out/list.json" "$out/thumbs" <<'PY'
import base64, json, os, sys

def jpeg_size(b):
    i = 2
    while i + 9 < len(b) and b[i] == 0xFF:
        m = b[i + 1]
        if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC):
            return "%dx%d" % (b[i + 7] << 8 | b[i + 8], b[i + 5] << 8 | b[i + 6])
        i += 2 + (b[i + 2] << 8 | b[i + 3])
    return "?"

try:
    resp = json.load(open(sys.argv[1], encoding="utf-8"))
except ValueError as e:
    print("list output is not JSON: %s" % e)
    print("FIRST none none")
    sys.exit(0)
if not resp.get("ok"):
    print("list failed: error=%r permissionDenied=%s" % (resp.get("error"), resp.get("permissionDenied")))
kinds = [s["kind"] for s in resp.get("sources", [])]
print("sources: %d display(s), %d window(s)" % (kinds.count("display"), kinds.count("window")))
first = {"display": "none", "window": "none"}
prefix = "data:image/jpeg;base64,"
for s in resp.get("sources", []):
    if first[s["kind"]] == "none":
        first[s["kind"]] = str(s["id"])
    thumb = s.get("thumb", "")
    saved = "no thumbnail"
    if thumb.startswith(prefix):
        data = base64.b64decode(thumb[len(prefix):])
        path = os.path.join(sys.argv[2], "%s-%d.jpg" % (s["kind"], s["id"]))
        with open(path, "wb") as f:
            f.write(data)
        saved = "thumbnail %s -> %s" % (jpeg_size(data), path)
    app = " (%s)" % s["app"] if s["app"] else ""
    print("  %-7s %-10d %s%s %dx%d, %s" % (s["kind"], s["id"], json.dumps(s["title"], ensure_ascii=False), app,
                                          s["width"], s["height"], saved))
print("FIRST %s %s" % (first["display"], first["window"]))
PY
)
printf '%s\n' "$list_summary" | grep -v '^FIRST '
read -r _ first_display first_window < <(printf '%s\n' "$list_summary" | grep '^FIRST ')
[ "$first_display" != none ] || first_display=0
if [ "$first_window" = none ]; then
  first_window=${VESK_DEMO_WINDOWS%% *}
  say "(no window listed; streaming demo window $first_window anyway)"
  failures=$((failures + 1))
fi
say "list output: $out/list.json"

# --- streams -----------------------------------------------------------------

# Minimal statistics when vesk-packet-reader is not built: the same figures,
# plus the frames as JPEG files.
builtin_reader() {
  python3 - "$1" "$2" <<'PY'
import math, os, struct, sys
data = open(sys.argv[1], "rb").read()
outdir = sys.argv[2]
i = frames = audio_frames = 0
size = "none"
sums = [0.0, 0.0]
while i + 5 <= len(data):
    kind, n = data[i], struct.unpack_from("<I", data, i + 1)[0]
    payload = data[i + 5:i + 5 + n]
    if len(payload) < n:
        break
    i += 5 + n
    if kind == 1:
        frames += 1
        with open(os.path.join(outdir, "frame-%06d.jpg" % frames), "wb") as f:
            f.write(payload)
        j = 2
        while j + 9 < len(payload) and payload[j] == 0xFF:
            m = payload[j + 1]
            if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC):
                size = "%dx%d" % (payload[j + 7] << 8 | payload[j + 8], payload[j + 5] << 8 | payload[j + 6])
                break
            j += 2 + (payload[j + 2] << 8 | payload[j + 3])
    elif kind == 2:
        samples = struct.unpack("<%df" % (n // 4), payload[:n // 4 * 4])
        audio_frames += len(samples) // 2
        for k, v in enumerate(samples):
            sums[k % 2] += v * v
rms = [math.sqrt(s / audio_frames) if audio_frames else 0.0 for s in sums]
print("video frames: %d" % frames)
print("last frame size: %s" % size)
print("audio frames: %d (%.3f s at 48000 Hz)" % (audio_frames, audio_frames / 48000.0))
print("audio rms: left %.6f, right %.6f" % (rms[0], rms[1]))
if i != len(data):
    print("malformed stream: %d bytes left over" % (len(data) - i))
PY
}

stream_summaries=()
stream_source() {
  local kind=$1 id=$2 name=$3
  local dir="$out/$name"
  mkdir -p "$dir"
  say ""
  say "== vesk-capture stream $kind $id 1280 720 30 1 (for ${seconds} s)"
  local status=0
  # End of input after N seconds is the host's way to stop the stream.
  sleep "$seconds" | "$capture" stream "$kind" "$id" 1280 720 30 1 >"$dir/stream.vesk" 2>"$dir/stderr.txt" ||
    status=$?
  local ready
  ready=$(head -n 1 "$dir/stderr.txt")
  say "exit status $status; stderr: $(tr '\n' '|' <"$dir/stderr.txt")"
  if [ "$status" -ne 0 ] || [[ $ready != READY* ]]; then
    failures=$((failures + 1))
    stream_summaries+=("$name: failed (exit status $status: $ready)")
    return 0
  fi
  if [ "$use_reader" -eq 1 ]; then
    "$reader" --out "$dir" "$dir/stream.vesk" >"$dir/stats.txt" 2>&1 || failures=$((failures + 1))
  else
    builtin_reader "$dir/stream.vesk" "$dir" >"$dir/stats.txt" 2>&1 || failures=$((failures + 1))
  fi
  sed 's/^/  /' "$dir/stats.txt"
  local frames size audio_s rms_l rms_r
  frames=$(sed -n 's/^video frames: \([0-9]*\).*/\1/p' "$dir/stats.txt" | head -n 1)
  size=$(sed -n 's/^last frame size: \(.*\)$/\1/p' "$dir/stats.txt" | head -n 1)
  audio_s=$(sed -n 's/^audio frames: [0-9]* (\([0-9.]*\) s.*/\1/p' "$dir/stats.txt" | head -n 1)
  rms_l=$(sed -n 's/^audio rms: left \([0-9.]*\), right.*/\1/p' "$dir/stats.txt" | head -n 1)
  rms_r=$(sed -n 's/^audio rms: left [0-9.]*, right \([0-9.]*\).*/\1/p' "$dir/stats.txt" | head -n 1)
  local level
  level=$(python3 -c 'import math,sys
v=[float(x) for x in sys.argv[1:] if x]
print("%.1f dBFS" % (20*math.log10(max(v))) if v and max(v) > 0 else "silent")' "${rms_l:-}" "${rms_r:-}")
  local fps
  fps=$(python3 -c 'import sys; print("%.1f" % (int(sys.argv[1] or 0) / float(sys.argv[2])))' "${frames:-0}" "$seconds")
  stream_summaries+=("$name: $ready; ${frames:-?} frames of ${size:-?} in ~${seconds} s (~$fps fps); audio ${audio_s:-0} s, rms ${rms_l:-?}/${rms_r:-?} ($level) -> $dir/")
}

stream_source display "$first_display" display
stream_source window "$first_window" window

# --- summary -----------------------------------------------------------------
say ""
say "== summary"
printf '%s\n' "$list_summary" | grep '^sources: ' || true
say "thumbnails: $(find "$out/thumbs" -name '*.jpg' | wc -l) JPEG files in $out/thumbs/"
for line in "${stream_summaries[@]}"; do say "$line"; done
if [ "$use_reader" -eq 0 ]; then
  say "(vesk-packet-reader not built: figures from the built-in reader, no WAV file)"
fi
if [ "$failures" -gt 0 ]; then
  say "demo finished with $failures problem(s)"
  exit 1
fi
say "demo finished: everything it started has been stopped"
