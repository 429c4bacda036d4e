#!/usr/bin/env python3
"""A host that stops reading a stream with audio for a while, then reads again.

Runs `vesk-capture stream display 0 1280 720 30 1` (the binary named by the
first argument) in the current environment (a desktop with an audio server:
`eval "$(tools/demo-desktop.sh)"`), reads every packet for --before seconds,
then for --stall seconds either reads nothing (--mode reader) or stops the
tool with SIGSTOP and continues it with SIGCONT afterwards (--mode sigstop),
and reads again for --after seconds (at least 3). It prints the tool's
resident memory (VmRSS) once a second through the stall and after it, and
how many seconds of audio arrived in each second after it: a tool that piles
audio up hands over the whole stall at once, one that keeps audio live hands
over about a second a second.

How late the audio is comes out two ways. The stream runs with
VESK_CAPTURE_TIMESTAMPS=1, so each block's capture time (monotonic clock) is
known: its lag is when the reader got it minus that time, printed for the
last block before the stall and for each second after it. And from outside,
which does not trust the timestamps: a short 1000 Hz tone is played (paplay,
to the default sink) before the stall and again after the first second of
reading after it, and the time from starting the player to reading the first
10 ms of audio that carry the tone is printed (the player's own start and the
sink's latency are in both).

  python3 bench/audio_stall.py build/src/vesk-capture [--stall 15] [--mode reader|sigstop]
      [--before 3] [--after 3]
"""

import argparse
import array
import bisect
import math
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

RATE = 48000
FRAME_BYTES = 8  # stereo float
PROBE_HZ = 1000.0


def write_tone_wav(path: str, hz: float, seconds: float, amplitude: float = 0.3) -> None:
    """A stereo 32-bit float WAV file of one sine."""
    frames = int(RATE * seconds)
    data = bytearray()
    for i in range(frames):
        v = struct.pack("<f", amplitude * math.sin(2 * math.pi * hz * i / RATE))
        data += v + v
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHHH", 18, 3, 2, RATE, RATE * 8, 8, 32, 0))
        f.write(b"fact" + struct.pack("<II", 4, frames))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def amplitude_at(samples, hz: float) -> float:
    """The amplitude of the `hz` component of one channel's samples (Goertzel)."""
    n = len(samples)
    if n == 0:
        return 0.0
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / n


def status_kb(pid: int, field: str = "VmRSS") -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rss_kb(pid: int) -> int:
    return status_kb(pid, "VmRSS")


class Reader:
    """Parses packets from the tool's standard output as they come."""

    def __init__(self, fd: int, tones=(PROBE_HZ,)) -> None:
        self.fd = fd
        self.tones = tones
        # The left channel of all audio so far, and when each block was read:
        # (index of its first sample in `left`, monotonic seconds).
        self.left = array.array("f")
        self.block_starts = []
        self.block_times = []
        self.buffer = bytearray()
        self.audio_frames = 0
        self.video_frames = 0
        self.bad = 0
        self.stamp = None  # the capture time of the next packet, in microseconds
        self.lags = []  # seconds from each audio block's capture to its receipt

    def pump(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                return
            self.buffer += chunk
            self.parse()

    def windows(self, first: int = 0, size: int = RATE // 100):
        """The audio from sample `first` on in windows of `size` samples
        (blocks come in any size): for each, when its last sample was read and
        the amplitude of each tone in it."""
        out = []
        for start in range(first, len(self.left) - size + 1, size):
            block = bisect.bisect_right(self.block_starts, start + size - 1) - 1
            samples = self.left[start : start + size]
            out.append((self.block_times[block], {hz: amplitude_at(samples, hz) for hz in self.tones}))
        return out

    def parse(self) -> None:
        while len(self.buffer) >= 5:
            kind = self.buffer[0]
            (length,) = struct.unpack("<I", self.buffer[1:5])
            if len(self.buffer) < 5 + length:
                return
            payload = self.buffer[5 : 5 + length]
            del self.buffer[: 5 + length]
            if kind == 3 and length == 8:
                (self.stamp,) = struct.unpack("<Q", payload)
                continue
            stamp, self.stamp = self.stamp, None
            if kind == 1:
                self.video_frames += 1
                if payload[:2] != b"\xff\xd8" or payload[-2:] != b"\xff\xd9":
                    self.bad += 1
            elif kind == 2 and length % FRAME_BYTES == 0:
                self.audio_frames += length // FRAME_BYTES
                self.block_starts.append(len(self.left))
                self.block_times.append(time.monotonic())
                self.left.extend(array.array("f", bytes(payload))[::2])
                if stamp is not None:
                    self.lags.append(time.monotonic() - stamp / 1e6)
            else:
                self.bad += 1


def sound_delay(reader: Reader, wav: str, hz: float = PROBE_HZ, timeout: float = 6.0) -> float:
    """Plays `wav` and reads until a block carries its tone: the seconds from
    starting the player to reading that block (nan when none did)."""
    seen = len(reader.left)
    started = time.monotonic()
    player = subprocess.Popen(["paplay", wav], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    delay = math.nan
    while math.isnan(delay) and time.monotonic() - started < timeout:
        reader.pump(0.05)
        windows = reader.windows(seen)
        for read_at, tones in windows:
            if tones[hz] > 0.1:
                delay = read_at - started
                break
        seen += len(windows) * (RATE // 100)
    player.wait()
    reader.pump(0.3)  # past the tone's end
    return delay


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--stall", type=float, default=15.0)
    parser.add_argument("--mode", choices=["reader", "sigstop"], default="reader")
    parser.add_argument("--before", type=float, default=3.0, help="seconds of reading before the stall")
    parser.add_argument("--after", type=int, default=3, help="seconds of reading after the stall")
    args = parser.parse_args()

    tool = subprocess.Popen(
        [args.binary, "stream", "display", "0", "1280", "720", "30", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ, VESK_CAPTURE_TIMESTAMPS="1"),
    )
    ready = tool.stderr.readline().decode().strip()
    print(f"stall: {ready}")
    if not ready.startswith("READY"):
        tool.kill()
        return 2
    probe = os.path.join(tempfile.mkdtemp(prefix="vesk-stall."), "probe.wav")
    write_tone_wav(probe, PROBE_HZ, 0.3)
    reader = Reader(tool.stdout.fileno())
    reader.pump(args.before)
    delay_before = sound_delay(reader, probe)
    start_rss = rss_kb(tool.pid)
    lag_before = reader.lags[-1] if reader.lags else float("nan")
    print(
        f"stall: before: {reader.audio_frames / RATE:.2f} s of audio in {args.before:.0f} s, VmRSS {start_rss} kB, "
        f"lag of the last block {lag_before * 1000:.0f} ms"
    )

    if args.mode == "sigstop":
        os.kill(tool.pid, signal.SIGSTOP)
    samples = []
    for _ in range(int(args.stall)):
        time.sleep(1.0)
        samples.append(rss_kb(tool.pid))
    if args.mode == "sigstop":
        os.kill(tool.pid, signal.SIGCONT)
    print(f"stall: VmRSS each second of the {args.stall:.0f} s stall (kB): {' '.join(map(str, samples))}")
    print(f"stall: VmRSS grew {samples[-1] - samples[0]} kB from the first to the last second")

    after = []
    lags = []
    rss_after = []
    delay_after = math.nan
    for second in range(max(args.after, 3)):
        before = reader.audio_frames
        first_lag = len(reader.lags)
        reader.pump(1.0)
        after.append((reader.audio_frames - before) / RATE)
        lags.append(reader.lags[first_lag:] or [float("nan")])
        rss_after.append(rss_kb(tool.pid))
        if second == 0:
            delay_after = sound_delay(reader, probe)  # while the timestamps may still be settling
    end_rss = rss_after[-1]
    print(f"stall: audio after it, each second (s): {' '.join(f'{a:.2f}' for a in after)}")
    print(
        "stall: audio lag after it, each second, largest / last block (ms): "
        + "  ".join(f"{max(l) * 1000:.0f} / {l[-1] * 1000:.0f}" for l in lags)
    )
    print(f"stall: VmRSS each second after it (kB): {' '.join(map(str, rss_after))}")
    print(
        f"stall: VmRSS start {start_rss} kB, peak {max([start_rss] + samples + rss_after)} kB, end {end_rss} kB "
        f"(VmHWM {status_kb(tool.pid, 'VmHWM')} kB)"
    )
    print(
        f"stall: audio behind the clock after it: {max(0.0, sum(after) - len(after)):.2f} s; {reader.bad} bad packets"
    )
    print(
        f"stall: a new sound reached the reader {delay_before * 1000:.0f} ms after its player started before "
        f"the stall, {delay_after * 1000:.0f} ms 1 s after it"
    )

    tool.stdin.close()
    reader.pump(1.0)
    status = tool.wait(timeout=5)
    print(f"stall: exit status {status}")
    return 0 if reader.bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
