#!/usr/bin/env bash
# Soak run of vesk-capture (not part of CI): streams a 2560x1440 display at 60
# frames per second with audio for a long time from a private demo desktop
# (tools/demo-desktop.sh at 2560x1440: Xvfb, openbox, animated windows, a
# PulseAudio null sink playing a 440 Hz tone) into a reader that checks every
# packet (bench/soak_reader.py), and samples the tool at intervals:
# resident memory (VmRSS, VmHWM), open descriptors (/proc/<pid>/fd) and the
# System V shared-memory segments it created (/proc/sysvipc/shm, cpid).
#
#   tools/soak.sh [--ten-minutes | --hour | --minutes N] [--interval S] [--build-dir DIR]
#
# Default: ten minutes, a sample every 10 s (every 60 s for --hour). The first
# samples are warm-up (pools, allocator arenas, the audio server's first
# blocks); growth is measured from the sample at the end of the warm-up to
# the last one. Goals: resident memory grows by less than 2 MB, descriptors
# and segments not at all, every packet whole, and end of input ends the
# stream with status 0. Exits 0 when every goal is met, 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
minutes=10
interval=""
warmup=""

say() { printf 'soak: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --ten-minutes)
      minutes=10
      shift
      ;;
    --hour)
      minutes=60
      shift
      ;;
    --minutes)
      minutes=$2
      shift 2
      ;;
    --interval)
      interval=$2
      shift 2
      ;;
    --build-dir)
      build_dir=$2
      shift 2
      ;;
    -h | --help)
      sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
      exit 0
      ;;
    *) die "unknown argument: $1 (try --help)" ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] || die "--minutes takes a whole number of at least 1"
if [ -z "$interval" ]; then
  if [ "$minutes" -ge 60 ]; then interval=60; else interval=10; fi
fi
[[ $interval =~ ^[0-9]+$ ]] && [ "$interval" -ge 1 ] || die "--interval takes a whole number of seconds"
# Warm-up: a tenth of the run, at least one minute (or the whole of a run that short).
warmup=$((minutes * 6))
[ "$warmup" -ge 60 ] || warmup=60

capture="$build_dir/src/vesk-capture"
test_window="$build_dir/tools/test-window/vesk-test-window"
[ -x "$capture" ] || die "no vesk-capture at $capture (build first: bash tools/build.sh)"
[ -x "$test_window" ] || die "no vesk-test-window at $test_window"
command -v python3 >/dev/null || die "python3 is missing (run: bash tools/install-deps.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-soak.XXXXXX")
desktop=""
tool_pid=""
reader_pid=""
big_window_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in $tool_pid $reader_pid $big_window_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $tool_pid $reader_pid $big_window_pid; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$desktop" ] && bash "$root/tools/demo-desktop.sh" --stop "$desktop" || true
  rm -rf -- "$work"
}
trap cleanup EXIT

say "starting a 2560x1440 demo desktop"
eval "$(bash "$root/tools/demo-desktop.sh" --build-dir "$build_dir" --size 2560x1440)"
desktop=$VESK_DEMO_DIR
# One large animated window as well, so that much of the screen changes on
# every frame.
"$test_window" --animate --ignore-stdin --title "soak" --color 806020 --geometry 1600x900+900+500 \
  </dev/null >"$work/big-window.out" 2>"$work/big-window.log" &
big_window_pid=$!
for _ in $(seq 100); do
  grep -q '^mapped ' "$work/big-window.out" && break
  sleep 0.1
done
grep -q '^mapped ' "$work/big-window.out" || die "the large window did not appear"

# Standard input is a FIFO that this script holds open on descriptor 7 until
# the end, when closing it asks the tool to stop.
mkfifo "$work/stdin" "$work/packets"
"$capture" stream display 0 2560 1440 60 1 <"$work/stdin" >"$work/packets" 2>"$work/stderr" &
tool_pid=$!
python3 "$root/bench/soak_reader.py" "$work/stats" <"$work/packets" >"$work/reader.out" &
reader_pid=$!
exec 7>"$work/stdin"

for _ in $(seq 100); do
  grep -q '^READY ' "$work/stderr" && break
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^READY ' "$work/stderr" || die "no READY line: $(cat "$work/stderr")"
say "$(head -n 1 "$work/stderr"), pid $tool_pid, $minutes min, a sample every ${interval}s, warm-up ${warmup}s"

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$tool_pid/status"; }
fds() { find "/proc/$tool_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
segments() { awk -v p="$tool_pid" 'NR > 1 && $5 == p { n++ } END { print n + 0 }' /proc/sysvipc/shm; }
stats() { cat "$work/stats" 2>/dev/null || echo "0 0 0 0"; }

printf '%8s %10s %10s %5s %5s %9s %9s %8s\n' seconds rss_kb hwm_kb fds shm frames fps audio_s
start=$(date +%s)
end=$((start + minutes * 60))
base_rss="" base_fds="" base_shm="" base_at=""
max_rss=0 last_frames=0 last_t=$start
rss=0 n_fds=0 n_shm=0
while :; do
  now=$(date +%s)
  kill -0 "$tool_pid" 2>/dev/null || {
    say "vesk-capture ended early: $(tail -n 1 "$work/stderr")"
    exit 1
  }
  rss=$(kb VmRSS)
  hwm=$(kb VmHWM)
  n_fds=$(fds)
  n_shm=$(segments)
  read -r frames audio_frames _ bad < <(stats)
  fps=$(awk -v f=$((frames - last_frames)) -v t=$((now - last_t)) 'BEGIN { printf "%.1f", (t > 0 ? f / t : 0) }')
  printf '%8d %10d %10d %5d %5d %9d %9s %8d\n' $((now - start)) "$rss" "$hwm" "$n_fds" "$n_shm" "$frames" "$fps" \
    $((audio_frames / 48000))
  last_frames=$frames
  last_t=$now
  if [ -z "$base_rss" ] && [ $((now - start)) -ge "$warmup" ]; then
    base_rss=$rss base_fds=$n_fds base_shm=$n_shm base_at=$((now - start))
  fi
  [ -n "$base_rss" ] && [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  [ "$now" -ge "$end" ] && break
  sleep $((end - now < interval ? end - now : interval))
done

# The end: end of input must stop the stream, with status 0, promptly.
t0=$(date +%s%N)
exec 7>&-
status=0
wait "$tool_pid" || status=$?
took_ms=$((($(date +%s%N) - t0) / 1000000))
tool_pid=""
reader_status=0
wait "$reader_pid" || reader_status=$?
reader_pid=""

ok=1
check() {
  if [ "$1" = 1 ]; then printf '  ok    %s\n' "$2"; else
    printf '  FAIL  %s\n' "$2"
    ok=0
  fi
}
[ -n "$base_rss" ] || {
  base_rss=$rss base_fds=$n_fds base_shm=$n_shm base_at=0
  max_rss=$rss
}
growth=$((rss - base_rss))
peak_growth=$((max_rss - base_rss))
read -r frames audio_frames bytes bad < <(stats)
elapsed=$((minutes * 60))
echo
echo "summary (baseline at ${base_at}s):"
echo "  resident memory: ${base_rss} kB -> ${rss} kB (growth ${growth} kB, peak growth ${peak_growth} kB)"
echo "  descriptors: ${base_fds} -> ${n_fds}; shared-memory segments: ${base_shm} -> ${n_shm}"
echo "  ${frames} frames ($(awk -v f="$frames" -v t="$elapsed" 'BEGIN { printf "%.1f", f / t }') per second)," \
  "$((audio_frames / 48000)) s of audio in ${elapsed} s, ${bytes} bytes, ${bad} malformed packets"
echo "  end of input -> exit status ${status} in ${took_ms} ms; $(cat "$work/reader.out")"
check "$([ "$peak_growth" -lt 2048 ] && echo 1)" "resident memory grew by less than 2 MB"
check "$([ "$n_fds" -eq "$base_fds" ] && echo 1)" "no descriptor more"
check "$([ "$n_shm" -eq "$base_shm" ] && echo 1)" "no shared-memory segment more"
check "$([ "$status" -eq 0 ] && echo 1)" "status 0 after end of input"
check "$([ "$reader_status" -eq 0 ] && echo 1)" "every packet whole and well-formed"
check "$([ "$audio_frames" -ge $(((elapsed - 10) * 48000 * 9 / 10)) ] && echo 1)" "audio kept up with real time"
[ "$ok" = 1 ] && exit 0
exit 1
