#!/usr/bin/env python3
"""A host that stops reading a stream with audio for a while, then reads again.

Runs `vesk-capture stream display 0 1280 720 30 1` (the binary named by the
first argument) in the current environment (a desktop with an audio server:
`eval "$(tools/demo-desktop.sh)"`), reads every packet for 3 s, then for
--stall seconds either reads nothing (--mode reader) or stops the tool with
SIGSTOP and continues it with SIGCONT afterwards (--mode sigstop), and reads
again for 3 s. It prints the tool's resident memory (VmRSS) once a second
through the stall and how many seconds of audio arrived in each second after
it: a tool that piles audio up hands over the whole stall at once, one that
keeps audio live hands over about a second a second.

  python3 bench/audio_stall.py build/src/vesk-capture [--stall 15] [--mode reader|sigstop]
"""

import argparse
import os
import select
import signal
import struct
import subprocess
import sys
import time

RATE = 48000
FRAME_BYTES = 8  # stereo float


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Reader:
    """Parses packets from the tool's standard output as they come."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.buffer = bytearray()
        self.audio_frames = 0
        self.video_frames = 0
        self.bad = 0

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

    def parse(self) -> None:
        while len(self.buffer) >= 5:
            kind = self.buffer[0]
            (length,) = struct.unpack("<I", self.buffer[1:5])
            if len(self.buffer) < 5 + length:
                return
            payload = self.buffer[5 : 5 + length]
            del self.buffer[: 5 + length]
            if kind == 1:
                self.video_frames += 1
                if payload[:2] != b"\xff\xd8" or payload[-2:] != b"\xff\xd9":
                    self.bad += 1
            elif kind == 2 and length % FRAME_BYTES == 0:
                self.audio_frames += length // FRAME_BYTES
            else:
                self.bad += 1


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--stall", type=float, default=15.0)
    parser.add_argument("--mode", choices=["reader", "sigstop"], default="reader")
    args = parser.parse_args()

    tool = subprocess.Popen(
        [args.binary, "stream", "display", "0", "1280", "720", "30", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    ready = tool.stderr.readline().decode().strip()
    print(f"stall: {ready}")
    if not ready.startswith("READY"):
        tool.kill()
        return 2
    reader = Reader(tool.stdout.fileno())
    reader.pump(3.0)
    print(f"stall: before: {reader.audio_frames / RATE:.2f} s of audio in 3 s, VmRSS {rss_kb(tool.pid)} kB")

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
    for _ in range(3):
        before = reader.audio_frames
        reader.pump(1.0)
        after.append((reader.audio_frames - before) / RATE)
    print(f"stall: audio after it, each second (s): {' '.join(f'{a:.2f}' for a in after)}")
    print(f"stall: audio behind the clock after it: {max(0.0, sum(after) - 3.0):.2f} s; {reader.bad} bad packets")

    tool.stdin.close()
    reader.pump(1.0)
    status = tool.wait(timeout=5)
    print(f"stall: exit status {status}")
    return 0 if reader.bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
