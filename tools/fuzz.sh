#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into their own build
# directory and runs each one (up to one per core at a time) on a copy of its
# seed corpus for a fixed time. Fails when any target finds a crash, a sanitizer
# report, a broken property, a leak or a timeout.
#   tools/fuzz.sh [TARGET...]          (default: every target)
# VESK_FUZZ_SECONDS: seconds per target (default 60).
# VESK_FUZZ_BUILD_DIR: build directory (default build-fuzz).
# Runs, logs and anything found are kept under BUILD_DIR/fuzz-runs/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VESK_FUZZ_SECONDS:-60}
dir=${VESK_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
all=(fuzz_arguments fuzz_fit_even_size fuzz_audio_extraction fuzz_json_line fuzz_packet_reader)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_BUILD_FUZZ=ON \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log" >&2
  exit 1
}
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

runs="$dir/fuzz-runs"
for t in "${targets[@]}"; do
  # As many at once as there are cores: each target gets its full time.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  out="$runs/$t"
  rm -rf "$out"
  mkdir -p "$out/corpus" "$out/found"
  cp fuzz/corpus/"$t"/* "$out/corpus/"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/found/")
  if [ -f fuzz/"$t".dict ]; then args+=(-dict=fuzz/"$t".dict); fi
  (
    status=0
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/fuzz/$t" "${args[@]}" "$out/corpus" >"$out/log" 2>&1 || status=$?
    echo "$status" >"$out/status"
  ) &
done
wait

failed=0
for t in "${targets[@]}"; do
  out="$runs/$t"
  status=$(cat "$out/status")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -n 1)
  coverage=$(grep -E '^#[0-9]+.*cov: ' "$out/log" | tail -n 1 || true)
  if [ "$status" -eq 0 ] && [ -z "$(ls -A "$out/found")" ]; then
    printf '%-22s ok: %s executions (%s/s)\n  %s\n' "$t" "${executions:-?}" "${rate:-?}" "$coverage"
  else
    failed=1
    printf '%-22s FAILED (exit status %s); log: %s\n' "$t" "$status" "$out/log"
    find "$out/found" -type f | sed 's/^/  found: /'
    grep -E 'ERROR|SUMMARY|violated|runtime error' "$out/log" | head -n 20 | sed 's/^/  /'
  fi
done
exit "$failed"
