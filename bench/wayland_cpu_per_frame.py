#!/usr/bin/env python3
"""CPU per delivered frame of `vesk-capture stream display` at 1280x720 from a
1280x720 screen, on X11 (Xvfb, an animated vesk-test-window) and on Wayland
(headless sway as user 65534, a foot window whose text changes), in one run;
and what a static Wayland screen costs. Run as root after a build:

    python3 bench/wayland_cpu_per_frame.py [BUILD_DIR] [--seconds N]

Prints, per case: frames delivered, CPU seconds of vesk-capture (user+system,
from /proc), milliseconds of CPU per frame, and the display server's CPU.

    python3 bench/wayland_cpu_per_frame.py [BUILD_DIR] --4k [--seconds N]

instead streams a headless sway output of 3840x2160, a full-screen foot
window whose text changes, at 2560x1440@60 and 1920x1080@30, and prints
frames per second, CPU per frame and the peak resident memory (ru_maxrss
from wait4) of each run.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime, stime


def wait_for(check, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


class Counter(threading.Thread):
    """Counts the video packets on a stream's stdout."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.frames, self.buffer = pipe, 0, b""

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
                    self.frames += 1
                self.buffer = self.buffer[5 + n:]


def measure(capture, env, server_pid, seconds, label):
    p = subprocess.Popen([capture, "stream", "display", "0", "1280", "720", "30", "0"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = p.stderr.readline().decode().strip()
    counter = Counter(p.stdout)
    counter.start()
    time.sleep(1.0)  # past start-up
    f0, c0, s0 = counter.frames, cpu_seconds(p.pid), cpu_seconds(server_pid)
    time.sleep(seconds)
    f1, c1, s1 = counter.frames, cpu_seconds(p.pid), cpu_seconds(server_pid)
    p.stdin.close()
    p.wait(timeout=10)
    frames, cpu, server = f1 - f0, c1 - c0, s1 - s0
    per = "%.2f ms/frame" % (1000 * cpu / frames) if frames else "no frames"
    print("%-28s %-26s frames %4d  vesk-capture CPU %.2f s (%s)  server CPU %.2f s (%.2f ms/frame)" %
          (label, ready, frames, cpu, per, server, 1000 * server / frames if frames else 0))
    return frames, cpu


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def start_sway(base, tmp, procs, resolution, extra_config):
    """A headless sway as 65534 with one output; its process and a client environment."""
    os.chown(tmp, 65534, 65534)
    with open(os.path.join(tmp, "config"), "w") as f:
        f.write("output HEADLESS-1 resolution %s position 0,0 bg #203040 solid_color\n"
                "default_border none\nxwayland disable\n%s" % (resolution, extra_config))
    senv = dict(base, XDG_RUNTIME_DIR=tmp, HOME=tmp, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                WLR_LIBINPUT_NO_DEVICES="1")
    sway = subprocess.Popen(NOBODY + ["sway", "-c", os.path.join(tmp, "config")], env=senv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(sway)
    wait_for(lambda: os.path.exists(os.path.join(tmp, "wayland-1")))
    return sway, dict(base, XDG_RUNTIME_DIR=tmp, WAYLAND_DISPLAY="wayland-1")


def measure_4k(capture, env, seconds):
    """Peak memory and rate of 4K streams; sway and foot must be up."""
    for w, h, fps in ((2560, 1440, 60), (1920, 1080, 30)):
        p = subprocess.Popen([capture, "stream", "display", "0", str(w), str(h), str(fps), "0"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = p.stderr.readline().decode().strip()
        counter = Counter(p.stdout)
        counter.start()
        time.sleep(1.0)
        f0, c0 = counter.frames, cpu_seconds(p.pid)
        time.sleep(seconds)
        f1, c1 = counter.frames, cpu_seconds(p.pid)
        p.stdin.close()
        _, _, usage = os.wait4(p.pid, 0)
        frames = f1 - f0
        print("wayland 4K %dx%d@%d %-26s %.1f fps, %.2f ms CPU/frame, peak RSS %.1f MB" %
              (w, h, fps, ready, frames / seconds, 1000 * (c1 - c0) / frames if frames else 0, usage.ru_maxrss / 1024))


def main():
    args = sys.argv[1:]
    four_k = "--4k" in args
    if four_k:
        args.remove("--4k")
    seconds = 5.0
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    capture = os.path.join(build, "src", "vesk-capture")
    window = os.path.join(build, "tools", "test-window", "vesk-test-window")
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    procs = []
    tmp = tempfile.mkdtemp(prefix="vesk-bench.")
    try:
        if four_k:
            run_4k(capture, base, tmp, procs, seconds)
            return
        # X11: Xvfb with an animated window.
        xvfb = subprocess.Popen(["Xvfb", ":93", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-ac"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X93"))
        xenv = dict(base, DISPLAY=":93")
        procs.append(subprocess.Popen([window, "--animate", "--ignore-stdin", "--geometry", "640x400+300+150"],
                                      env=xenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

        # Wayland: headless sway as 65534, a foot window whose text keeps changing.
        sway, wenv = start_sway(base, tmp, procs, "1280x720",
                                'for_window [app_id="bench"] floating enable, resize set 640 400, '
                                'move position 300 150\n')
        time.sleep(0.5)

        static_frames, static_cpu = measure(capture, wenv, sway.pid, seconds, "wayland static screen")

        foot = subprocess.Popen(NOBODY + ["foot", "--app-id=bench", "-o", "colors.background=3060c0", "sh", "-c",
                                          "while :; do date +%N; sleep 0.01; done"],
                                env=dict(wenv, HOME=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(foot)
        time.sleep(1.0)

        xf, xc = measure(capture, xenv, xvfb.pid, seconds, "x11 changing screen")
        wf, wc = measure(capture, wenv, sway.pid, seconds, "wayland changing screen")
        if xf and wf:
            print("wayland/x11 CPU per frame: %.2f" % ((wc / wf) / (xc / xf)))
        print("static wayland screen: %.3f s CPU in %.0f s (%d frames)" % (static_cpu, seconds, static_frames))
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


def run_4k(capture, base, tmp, procs, seconds):
    _, wenv = start_sway(base, tmp, procs, "3840x2160", "")
    # A tiled window fills the output; its text scrolls 100 times a second.
    procs.append(subprocess.Popen(NOBODY + ["foot", "--app-id=bench", "-o", "colors.background=3060c0", "sh", "-c",
                                            "while :; do date +%N; seq 1 40; sleep 0.01; done"],
                                  env=dict(wenv, HOME=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1.5)
    measure_4k(capture, wenv, seconds)


if __name__ == "__main__":
    main()
