#!/usr/bin/env python3
"""CPU per delivered frame of `vesk-capture stream display` at 1280x720 30 fps
from a 1280x720 screen, on X11 (Xvfb, an animated vesk-test-window) and on
GNOME (a private headless mutter with one 1280x720 virtual monitor, PipeWire,
a foot window with a moving bar, then one whose text keeps changing), in one run; what a still GNOME
screen costs; and on GNOME the time from spawn to READY and to the first
frame, and the time of `list`. Run as root after a build:

    python3 bench/gnome_cpu_per_frame.py [BUILD_DIR] [--seconds N] [--rounds R]

With --rounds R the X11 stream and the two GNOME ones are measured R times
in turn, and the median of each ratio is printed too: on a machine whose
load drifts, a ratio of one X11 stream and one GNOME stream measured a
minute apart moves by more than the difference being measured.

The private session lives in a temporary folder that is also HOME and the
XDG folders, so nothing is written into root's home.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wayland_cpu_per_frame import Counter, measure, wait_for  # noqa: E402


def gnome_session(base, tmp, procs):
    """Starts bus, pipewire, wireplumber and mutter; the client environment."""
    env = dict(base, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
               XDG_STATE_HOME=os.path.join(tmp, "state"), DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % tmp)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(subprocess.Popen(["dbus-daemon", "--session", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"],
                                   "--nofork", "--nopidfile"], env=env, **quiet))
    wait_for(lambda: os.path.exists(os.path.join(tmp, "bus")))
    procs.append(subprocess.Popen(["pipewire"], env=env, **quiet))
    wait_for(lambda: os.path.exists(os.path.join(tmp, "pipewire-0")))
    procs.append(subprocess.Popen(["wireplumber"], env=env, **quiet))
    mutter = subprocess.Popen(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720",
                               "--wayland-display=vesk-bench"], env=env, **quiet)
    procs.append(mutter)
    wait_for(lambda: subprocess.run(["gdbus", "call", "--session", "-d", "org.gnome.Mutter.DisplayConfig", "-o",
                                     "/org/gnome/Mutter/DisplayConfig", "-m",
                                     "org.gnome.Mutter.DisplayConfig.GetCurrentState"],
                                    env=env, capture_output=True).returncode == 0)
    return dict(env, WAYLAND_DISPLAY="vesk-bench"), mutter


# What the GNOME screen's foot window runs: a reverse-video bar of spaces
# moving down and up again 30 times a second, or lines of digits 100 a second.
BAR = ("while :; do for i in $(seq 1 20) $(seq 19 -1 2); do "
       "printf '\\033[2J\\033[%d;1H\\033[7m%80s\\033[0m' $i ''; sleep 0.033; done; done")
TEXT = "while :; do date +%N; sleep 0.01; done"


def startup(capture, env, runs=5):
    """Median milliseconds from spawn to READY and to the first frame."""
    ready, first = [], []
    for _ in range(runs):
        t0 = time.monotonic()
        p = subprocess.Popen([capture, "stream", "display", "0", "1280", "720", "30", "0"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stderr.readline()
        ready.append(1000 * (time.monotonic() - t0))
        counter = Counter(p.stdout)
        counter.start()
        wait_for(lambda: counter.frames > 0, timeout=5)
        first.append(1000 * (time.monotonic() - t0))
        p.stdin.close()
        p.wait(timeout=10)
    return statistics.median(ready), statistics.median(first)


def list_time(capture, env, runs=5):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        subprocess.run([capture, "list"], env=env, capture_output=True, check=True)
        times.append(1000 * (time.monotonic() - t0))
    return statistics.median(times), min(times), max(times)


def main():
    args = sys.argv[1:]
    seconds = 5.0
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    rounds = 1
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = max(1, int(args[i + 1]))
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    capture = os.path.join(build, "src", "vesk-capture")
    window = os.path.join(build, "tools", "test-window", "vesk-test-window")
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    procs = []
    tmp = tempfile.mkdtemp(prefix="vesk-bench.")
    try:
        xvfb = subprocess.Popen(["Xvfb", ":94", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-ac"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X94"))
        xenv = dict(base, DISPLAY=":94")
        procs.append(subprocess.Popen([window, "--animate", "--ignore-stdin", "--geometry", "640x400+300+150"],
                                      env=xenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

        genv, mutter = gnome_session(base, tmp, procs)
        time.sleep(0.5)
        static_frames, static_cpu = measure(capture, genv, mutter.pid, seconds, "gnome still screen")
        ready, first = startup(capture, genv)
        median, low, high = list_time(capture, genv)

        ratios = {}
        for _ in range(rounds):
            xf, xc = measure(capture, xenv, xvfb.pid, seconds, "x11 changing screen")
            # Two pictures on GNOME: a bar moving over a flat window, like the X11
            # one (the JPEG costs about the same), and text that keeps changing,
            # whose detail costs the encoder more.
            for label, command in (("gnome moving bar", BAR), ("gnome changing text", TEXT)):
                foot = subprocess.Popen(["foot", "-o", "colors.background=3060c0", "sh", "-c", command], env=genv,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(foot)
                time.sleep(1.0)
                gf, gc = measure(capture, genv, mutter.pid, seconds, label)
                if xf and gf:
                    ratio = (gc / gf) / (xc / xf)
                    ratios.setdefault(label, []).append(ratio)
                    print("%s / x11 CPU per frame: %.2f" % (label, ratio))
                foot.terminate()
                foot.wait(timeout=5)
                procs.remove(foot)
        if rounds > 1:
            for label, values in ratios.items():
                print("%s / x11 CPU per frame, median of %d rounds: %.2f (%s)" %
                      (label, len(values), statistics.median(values), " ".join("%.2f" % v for v in values)))
        print("still gnome screen: %.3f s CPU in %.0f s (%d frames)" % (static_cpu, seconds, static_frames))
        print("gnome spawn to READY %.0f ms, to first frame %.0f ms (median of 5)" % (ready, first))
        print("gnome list %.0f ms (median of 5; %.0f-%.0f)" % (median, low, high))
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
