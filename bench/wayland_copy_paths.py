#!/usr/bin/env python3
"""Two builds of vesk-capture side by side on the same headless sway in one
run, in turn: the time to the first frame of `stream display`, the CPU per
delivered frame of a changing 1280x720 screen at 1280x720@30, and the CPU of a
still screen. On a sway that offers both wlr-screencopy and
ext-image-copy-capture (1.11 and later), a build that knows only
wlr-screencopy against one that takes image copies compares the two paths.
Run as root (sway runs as user 65534):

    python3 bench/wayland_copy_paths.py TOOL_A TOOL_B [--rounds N] [--seconds N]

Prints one line per tool and round, then the medians per tool.
"""
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HZ = os.sysconf("SC_CLK_TCK")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


class Counter(threading.Thread):
    """Counts video packets; notes when the first one was read."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.frames, self.buffer, self.first = pipe, 0, b"", None

    def run(self):
        while True:
            chunk = self.pipe.read1(1 << 20)
            if not chunk:
                return
            self.buffer += chunk
            while len(self.buffer) >= 5:
                kind, n = self.buffer[0], struct.unpack_from("<I", self.buffer, 1)[0]
                if len(self.buffer) < 5 + n:
                    break
                if kind == 1:
                    if self.first is None:
                        self.first = time.monotonic()
                    self.frames += 1
                self.buffer = self.buffer[5 + n:]


def stream(tool, env, seconds):
    """(ms to the first frame, frames, CPU seconds over `seconds` after 1 s)."""
    t0 = time.monotonic()
    p = subprocess.Popen([tool, "stream", "display", "0", "1280", "720", "30", "0"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counter = Counter(p.stdout)
    counter.start()
    time.sleep(1.0)
    f0, c0 = counter.frames, cpu_seconds(p.pid)
    time.sleep(seconds)
    f1, c1 = counter.frames, cpu_seconds(p.pid)
    p.stdin.close()
    p.wait(timeout=10)
    first = (counter.first - t0) * 1000 if counter.first else float("nan")
    return first, f1 - f0, c1 - c0


def main():
    args = sys.argv[1:]
    rounds, seconds = 3, 5.0
    for name in ("--rounds", "--seconds"):
        if name in args:
            i = args.index(name)
            value = float(args[i + 1])
            del args[i:i + 2]
            if name == "--rounds":
                rounds = int(value)
            else:
                seconds = value
    tools = [os.path.abspath(t) for t in args]
    if len(tools) != 2:
        sys.exit(__doc__)
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    tmp = tempfile.mkdtemp(prefix="vesk-paths.")
    procs = []
    try:
        os.chown(tmp, 65534, 65534)
        with open(os.path.join(tmp, "config"), "w") as f:
            f.write("output HEADLESS-1 resolution 1280x720 position 0,0 bg #203040 solid_color\n"
                    "default_border none\nxwayland disable\n"
                    'for_window [app_id="bench"] floating enable, resize set 640 400, move position 300 150\n')
        senv = dict(base, XDG_RUNTIME_DIR=tmp, HOME=tmp, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                    WLR_LIBINPUT_NO_DEVICES="1")
        sway = subprocess.Popen(NOBODY + ["sway", "-c", os.path.join(tmp, "config")], env=senv,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sway)
        end = time.time() + 10
        while not os.path.exists(os.path.join(tmp, "wayland-1")) and time.time() < end:
            time.sleep(0.05)
        wenv = dict(base, XDG_RUNTIME_DIR=tmp, WAYLAND_DISPLAY="wayland-1")
        version = subprocess.run(["sway", "--version"], capture_output=True, text=True).stdout.strip()
        print("%s, 1280x720 output; stream display 0 1280 720 30 0; %d rounds of %.0f s" % (version, rounds, seconds))
        results = {t: {"first": [], "still": [], "per": []} for t in tools}
        for r in range(rounds):
            for t in tools:
                first, frames, cpu = stream(t, wenv, seconds)
                results[t]["first"].append(first)
                results[t]["still"].append(cpu)
                print("round %d still    %-50s first frame %6.1f ms, %3d frames, CPU %.3f s" % (r + 1, t, first, frames, cpu))
        foot = subprocess.Popen(NOBODY + ["foot", "--app-id=bench", "sh", "-c",
                                          "while :; do date +%N; sleep 0.01; done"],
                                env=dict(wenv, HOME=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(foot)
        time.sleep(1.0)
        for r in range(rounds):
            for t in (tools if r % 2 == 0 else list(reversed(tools))):
                first, frames, cpu = stream(t, wenv, seconds)
                per = 1000 * cpu / frames if frames else float("nan")
                results[t]["first"].append(first)
                results[t]["per"].append(per)
                print("round %d changing %-50s first frame %6.1f ms, %3d frames, %.2f ms CPU/frame" %
                      (r + 1, t, first, frames, per))
        for t in tools:
            m = results[t]
            print("median %-50s first frame %.1f ms, changing %.2f ms CPU/frame, still %.3f s CPU in %.0f s" %
                  (t, statistics.median(m["first"]), statistics.median(m["per"]), statistics.median(m["still"]),
                   seconds))
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
