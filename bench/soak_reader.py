#!/usr/bin/env python3
"""Reads a vesk-capture packet stream on standard input for tools/soak.sh.

Checks every packet as it arrives (kind 1 or 2, a JPEG that starts FF D8 and
ends FF D9, audio a whole number of stereo float frames), keeps nothing, and
rewrites its running totals to the file named by its one argument about once
a second: "<video frames> <audio frames> <bytes> <bad packets>". At end of
input it prints the totals and exits 1 when any packet was malformed or the
stream ended inside a packet.
"""

import os
import struct
import sys
import time


def main() -> int:
    stats_path = sys.argv[1]
    stdin = sys.stdin.buffer
    frames = audio_frames = total = bad = 0
    last_write = 0.0
    partial = False

    def write_stats() -> None:
        tmp = stats_path + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{frames} {audio_frames} {total} {bad}\n")
        os.replace(tmp, stats_path)

    def read_exact(n: int) -> bytes:
        chunks = []
        left = n
        while left > 0:
            chunk = stdin.read(left)
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    while True:
        header = read_exact(5)
        if not header:
            break
        if len(header) < 5:
            partial = True
            break
        kind = header[0]
        (length,) = struct.unpack("<I", header[1:])
        payload = read_exact(length)
        if len(payload) < length:
            partial = True
            break
        total += 5 + length
        if kind == 1:
            frames += 1
            if length < 4 or payload[:2] != b"\xff\xd8" or payload[-2:] != b"\xff\xd9":
                bad += 1
        elif kind == 2:
            if length == 0 or length % 8 != 0:
                bad += 1
            audio_frames += length // 8
        else:
            bad += 1
        now = time.monotonic()
        if now - last_write >= 1.0:
            write_stats()
            last_write = now

    write_stats()
    print(
        f"soak reader: {frames} video frames, {audio_frames / 48000:.1f} s of audio, "
        f"{total} bytes, {bad} malformed packets{', ended inside a packet' if partial else ''}"
    )
    return 1 if bad or partial else 0


if __name__ == "__main__":
    sys.exit(main())
