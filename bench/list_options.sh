#!/usr/bin/env bash
# Whole-process time of `vesk-capture list` on a private 1920x1080 desktop
# with 16 windows: with thumbnails (the default), with VESK_CAPTURE_THUMBNAILS=0
# and with VESK_CAPTURE_THUMBNAIL_SIZE=640x360; 50 runs each, wall and CPU.
#
#   bash bench/list_options.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$root/build}" && pwd)
eval "$(bash "$root/tools/demo-desktop.sh" --build-dir "$B" --size 1920x1080 2>/dev/null)"
pids=()
# The demo desktop has three windows of its own.
for i in $(seq 1 13); do
  $B/tools/test-window/vesk-test-window --title "Window $i" --color $(printf '%02x60c0' $((i*15))) --geometry 500x300+$((i*40))+$((i*30)) --ignore-stdin </dev/null >/dev/null 2>&1 &
  pids+=($!)
done
sleep 2
$B/src/vesk-capture list | python3 -c 'import json,sys; d=json.load(sys.stdin); print("sources:", len(d["sources"]), "windows:", sum(s["kind"]=="window" for s in d["sources"]))'
python3 - "$B/src/vesk-capture" <<'PY'
import os, resource, statistics, subprocess, sys, time
tool = sys.argv[1]
for name, extra in [("thumbnails (default)", {}), ("VESK_CAPTURE_THUMBNAILS=0", {"VESK_CAPTURE_THUMBNAILS": "0"}),
                    ("VESK_CAPTURE_THUMBNAIL_SIZE=640x360", {"VESK_CAPTURE_THUMBNAIL_SIZE": "640x360"})]:
    env = dict(os.environ, **extra)
    walls, cpus = [], []
    for _ in range(50):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run([tool, "list"], env=env, stdout=subprocess.DEVNULL, check=True)
        walls.append(time.perf_counter() - t)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    print("%-38s wall median %.1f ms (p10 %.1f, p90 %.1f), CPU median %.1f ms, 50 runs" % (
        name, 1000 * statistics.median(walls), 1000 * sorted(walls)[5], 1000 * sorted(walls)[44], 1000 * statistics.median(cpus)))
PY
kill "${pids[@]}" 2>/dev/null || true
bash "$root/tools/demo-desktop.sh" --stop "$VESK_DEMO_DIR" 2>/dev/null
