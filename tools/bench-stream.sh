#!/usr/bin/env bash
# Benchmarks of vesk-capture, as root on Debian 12: the micro-benchmarks
# (each piece beside the bare library call it wraps, with the ratio), then
# the whole tool against FFmpeg (x11grab -> MJPEG, single-threaded) on a
# private Xvfb 2560x1440 whose content changes every frame, both pinned to
# two CPUs. Not part of the tests.
# Then how long a change takes to reach the pipe (vesk-bench-flip), on X11
# against FFmpeg and on Wayland (headless sway, when sway and foot exist).
#   tools/bench-stream.sh [BUILD_DIR] [vesk-bench-stream options...]
# Default BUILD_DIR: build (built here when missing). Options go to the
# driver, e.g. --seconds 10 --cpus 0,1 --cases 720p30,1440p60.
# Environment: VESK_BENCH_MICRO=0 skips the micro-benchmarks, VESK_BENCH_FLIP=0
# the flip latency.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true

need=()
command -v ffmpeg >/dev/null 2>&1 || need+=(ffmpeg)
command -v Xvfb >/dev/null 2>&1 || need+=(xvfb)
command -v xrandr >/dev/null 2>&1 || need+=(x11-xserver-utils)
command -v pulseaudio >/dev/null 2>&1 || need+=(pulseaudio)
command -v paplay >/dev/null 2>&1 || need+=(pulseaudio-utils)
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

if [ ! -x "$dir/bench/vesk-bench-stream" ] || [ ! -x "$dir/src/vesk-capture" ]; then
  bash tools/build.sh "$dir"
fi

echo "== machine"
echo "CPUs: $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))"
ffmpeg -version | head -1

if [ "${VESK_BENCH_MICRO:-1}" != 0 ]; then
  for b in encode_bench codec_bench scale_bench grab_bench frame_writer_bench audio_bench list_bench; do
    [ -x "$dir/bench/$b" ] || continue
    echo
    echo "== $b (taskset -c 0,1)"
    taskset -c 0,1 "$dir/bench/$b" --benchmark_min_time=1
  done
fi

echo
echo "== whole tool against FFmpeg"
"$dir/bench/vesk-bench-stream" --tool "$dir/src/vesk-capture" "$@"

if [ "${VESK_BENCH_FLIP:-1}" != 0 ]; then
  echo
  echo "== flip latency, X11, against FFmpeg"
  "$dir/bench/vesk-bench-flip" --tool "$dir/src/vesk-capture" --rounds 2
  "$dir/bench/vesk-bench-flip" --tool "$dir/src/vesk-capture" --rounds 2 --window
  if command -v sway >/dev/null 2>&1 && command -v foot >/dev/null 2>&1; then
    echo
    echo "== flip latency, Wayland"
    "$dir/bench/vesk-bench-flip" --tool "$dir/src/vesk-capture" --rounds 2 --wayland
  fi
fi
