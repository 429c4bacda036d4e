#!/usr/bin/env python3
"""What a stream with audio records while the user's output device changes.

Runs `vesk-capture stream display 0 1280 720 30 1` (the binary named by the
first argument) on a desktop with an audio server (`eval
"$(tools/demo-desktop.sh)"`). It plays a 660 Hz tone on the default sink,
loads a second null sink with a 1000 Hz tone playing on it, then:

 1. `pactl set-default-sink` to the second sink: the stream should move to
    that sink's monitor (the 1000 Hz tone);
 2. `pactl unload-module` of the second sink while it is the one captured:
    the stream, video included, should carry on with the server's next
    default sink (the first one again).

Each tone is played on its sink by name; the server may still move the
players (PulseAudio 16 moves them to a new default, and off a sink that goes
away), and where they are after each step is printed. For each step it
prints the audio of the 6 s after the command in 10 ms windows (whatever
the blocks' sizes), as runs by the tones they carry (660, 1000, both,
neither), the longest silence, the longest wait between two audio packets,
the video frames meanwhile and whether the tool still runs.

  python3 bench/audio_device_change.py build/src/vesk-capture
"""

import os
import subprocess
import sys
import tempfile
import time

from audio_stall import RATE, Reader, write_tone_wav

OLD_HZ = 660.0  # away from the 440 Hz of the demo desktop's own tone
NEW_HZ = 1000.0
SECOND_SINK = "vesk_second"
THRESHOLD = 0.1  # a tone of amplitude 0.3 is there; the other's leakage into 10 ms stays under 0.02


def pactl(*args: str) -> str:
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout.strip()


def tone_of(tones) -> str:
    old, new = tones[OLD_HZ] > THRESHOLD, tones[NEW_HZ] > THRESHOLD
    return "both" if old and new else f"{OLD_HZ:.0f}" if old else f"{NEW_HZ:.0f}" if new else "neither"


def sink_inputs() -> str:
    """Which sink each playing stream is on, as `pactl list short` names them."""
    sinks = dict(line.split("\t")[:2] for line in pactl("list", "short", "sinks").splitlines())
    inputs = [line.split("\t") for line in pactl("list", "short", "sink-inputs").splitlines()]
    return ", ".join(f"stream {i[0]} on {sinks.get(i[1], i[1])}" for i in inputs) or "no stream playing"


def step(reader: Reader, tool: subprocess.Popen, name: str, command) -> bool:
    """Runs `command` after a second of reading, reads 6 s more and prints
    what came: runs of 10 ms windows by the tones they carry, each with when
    it was read (from the command's return) and how much audio it held."""
    reader.pump(1.0)
    first_sample = len(reader.left)
    first_block = len(reader.block_times)
    frames_before = reader.video_frames
    command()
    t0 = time.monotonic()
    reader.pump(6.0)
    runs = []  # [tones, first read, seconds of audio]
    for read_at, tones in reader.windows(first_sample):
        kind = tone_of(tones)
        if runs and runs[-1][0] == kind:
            runs[-1][2] += 0.01
        else:
            runs.append([kind, read_at - t0, 0.01])
    times = reader.block_times[max(first_block - 1, 0) :]  # from the last block before the command
    waits = [(b - a, a - t0) for a, b in zip(times, times[1:])]
    longest_wait, wait_at = max(waits, default=(0.0, 0.0))
    silent = max((r[2] for r in runs if r[0] == "neither"), default=0.0)
    print(f"{name}:")
    print(f"  then: {sink_inputs()}")
    print("  audio by tone, in 10 ms windows (read from ... s after the command: seconds of audio):")
    shown = [r for r in runs if r[2] >= 0.05]
    for kind, start, seconds in shown:
        print(f"    {start:+6.2f} s  {kind:>7}: {seconds:.2f} s")
    if len(shown) < len(runs):
        print(f"    and {len(runs) - len(shown)} runs shorter than 50 ms")
    print(f"  longest silence (neither tone): {silent * 1000:.0f} ms")
    print(f"  longest wait between two audio packets: {longest_wait * 1000:.0f} ms, from {wait_at:+.2f} s")
    audio = (len(reader.left) - first_sample) / RATE
    print(f"  audio received in the 6 s after the command: {audio:.2f} s")
    print(f"  video frames meanwhile: {reader.video_frames - frames_before}")
    alive = tool.poll() is None
    print(f"  tool running: {alive}; {reader.bad} bad packets")
    return alive


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    old_sink = pactl("get-default-sink")
    module = pactl(
        "load-module", "module-null-sink", f"sink_name={SECOND_SINK}", "format=float32le", "rate=48000", "channels=2"
    )
    files = tempfile.mkdtemp(prefix="vesk-device.")
    players = []
    for hz, sink in ((OLD_HZ, old_sink), (NEW_HZ, SECOND_SINK)):
        wav = os.path.join(files, f"{hz:.0f}.wav")
        write_tone_wav(wav, hz, 60.0)
        players.append(
            subprocess.Popen(["paplay", "-d", sink, wav], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        )
    tool = subprocess.Popen(
        [sys.argv[1], "stream", "display", "0", "1280", "720", "30", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    ok = False
    try:
        ready = tool.stderr.readline().decode().strip()
        print(f"device: {ready}; default sink {old_sink}, second sink {SECOND_SINK} (module {module})")
        if not ready.startswith("READY"):
            return 2
        reader = Reader(tool.stdout.fileno(), tones=(OLD_HZ, NEW_HZ))
        reader.pump(4.0)
        print(f"device: {sink_inputs()}")
        ok = step(reader, tool, f"set-default-sink {SECOND_SINK}", lambda: pactl("set-default-sink", SECOND_SINK))
        unload = lambda: pactl("unload-module", module)  # noqa: E731
        ok = step(reader, tool, f"unload-module {module} ({SECOND_SINK})", unload) and ok
        tool.stdin.close()
        reader.pump(1.0)
        status = tool.wait(timeout=5)
        rest = tool.stderr.read().decode().strip()
        print(f"device: exit status {status}; standard error after READY: {rest or '(nothing)'}")
        return 0 if ok and status == 0 and reader.bad == 0 else 1
    finally:
        if tool.poll() is None:
            tool.kill()
        for player in players:
            player.kill()
        subprocess.run(["pactl", "set-default-sink", old_sink], capture_output=True)
        subprocess.run(["pactl", "unload-module", module], capture_output=True)


if __name__ == "__main__":
    sys.exit(main())
