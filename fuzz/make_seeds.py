#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/. Run from anywhere:

    python3 fuzz/make_seeds.py

Three targets read their input through libFuzzer's FuzzedDataProvider, which
takes byte strings from the front of the input and integers from its back;
Provider below lays out seeds the same way, so each seed is a meaningful case
(a planar stereo buffer, a failing fill, a title with a line feed) instead of
noise the fuzzer has to find its way out of.
"""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Provider:
    """Builds input for FuzzedDataProvider: bytes from the front, integers
    from the back, in the order the target consumes them."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in consumption order

    def consumed(self):
        return len(self.front) + len(self.back)

    def int_in_range(self, lo, hi, value, bits=64):
        assert lo <= value <= hi
        span = hi - lo
        n = 0
        while n * 8 < bits and (span >> (n * 8)) > 0:
            n += 1
        self.back += (value - lo).to_bytes(n, "big") if n else b""

    def u8(self, v):
        self.int_in_range(0, 0xFF, v, 8)

    def boolean(self, v):
        self.u8(1 if v else 0)

    def u32(self, v):
        self.int_in_range(0, 0xFFFFFFFF, v, 32)

    def i32(self, v):
        self.int_in_range(-(1 << 31), (1 << 31) - 1, v, 32)

    def u64(self, v):
        self.int_in_range(0, (1 << 64) - 1, v)

    def i64(self, v):
        self.int_in_range(-(1 << 63), (1 << 63) - 1, v)

    def raw(self, b):
        self.front += b

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def arguments():
    cases = {
        "list": [b"vesk-capture", b"list"],
        "list-extra": [b"vesk-capture", b"list", b"--verbose"],
        "list-case": [b"vesk-capture", b"LIST"],
        "stream": [b"vesk-capture", b"stream", b"display", b"1", b"1280", b"720", b"30", b"1"],
        "stream-limits": [b"vesk-capture", b"stream", b"window", b"+18446744073709551615",
                          b"-9223372036854775808", b"9223372036854775807", b"007", b"0"],
        "stream-junk": [b"vesk-capture", b"stream", b"window", b"abc", b"x", b"y", b"z", b"1", b"more"],
        "stream-signs": [b"vesk-capture", b"stream", b"Window", b"-0", b"+-5", b" 640", b"1e3", b" 1"],
        "stream-short": [b"vesk-capture", b"stream", b"display", b"1", b"1280", b"720", b"30"],
    }
    for name, argv in cases.items():
        write("fuzz_arguments", name, b"\0".join(argv))


def fit_even_size():
    i64max = (1 << 63) - 1
    cases = {
        "uhd-in-hd": (3840, 2160, 1280, 720),
        "odd-rounding": (1000, 999, 1280, 720),
        "retina": (3024, 1964, 2560, 1440),
        "thumbnail": (801, 601, 320, 180),
        "tiny-box": (20, 5, 10, 100),
        "zero-source": (0, 0, 1280, 720),
        "extremes": (i64max, 3, -i64max - 1, -(1 << 62)),
        "huge-fits": (i64max, i64max, i64max, i64max),
    }
    for name, values in cases.items():
        write("fuzz_fit_even_size", name, struct.pack("<4q", *values))


def audio_extraction():
    float_flag, planar_flag = 0x1, 0x20

    def seed(flags, channels, bits, frames, buffers, fill_status=0, retain=False, sizes=None, nulls=()):
        p = Provider()
        p.int_in_range(0, 15, 1)  # has a format description
        p.int_in_range(0, 15, 1)  # and a stream description
        p.u32(flags)
        p.int_in_range(0, 7, 0)  # the float flag as given, not forced
        p.int_in_range(0, 7, 1)  # a small channel count
        p.int_in_range(0, 8, channels, 32)
        if bits == 32:
            p.int_in_range(0, 7, 1)
        else:
            p.int_in_range(0, 7, 0)
            p.u32(bits)
        p.int_in_range(0, 3, 1)  # frames 0..1024
        p.int_in_range(0, 1024, frames)
        p.int_in_range(0, 16, buffers, 32)
        p.int_in_range(0, 7, 1)  # the list counts every buffer
        p.int_in_range(0, 4, 0)  # and asks for exactly its size
        if fill_status == 0:
            p.int_in_range(0, 7, 1)
        else:
            p.int_in_range(0, 7, 0)
            p.i32(fill_status)
        p.boolean(retain)
        planar = flags & planar_flag
        per_frame = 1 if planar else max(channels, 1)
        for i in range(buffers):
            want = frames * per_frame * 4 if i < 2 else (frames * per_frame * 4) % 64
            size = want if sizes is None else sizes[i]
            p.int_in_range(0, 8, 1, 32)  # numberChannels
            if size == want:
                p.int_in_range(0, 3, 0)
            else:
                p.int_in_range(0, 3, 3)
                p.int_in_range(0, 4096, size)
            p.int_in_range(0, 7, 0 if i in nulls else 1)
            p.raw(bytes((i * 64 + k * 7 + 1) & 0xFF for k in range(size)))
        return p.data()

    write("fuzz_audio_extraction", "planar-stereo", seed(float_flag | planar_flag, 2, 32, 8, 2))
    write("fuzz_audio_extraction", "planar-mono", seed(float_flag | planar_flag, 1, 32, 8, 1))
    write("fuzz_audio_extraction", "planar-second-null", seed(float_flag | planar_flag, 2, 32, 8, 2, nulls=(1,)))
    write("fuzz_audio_extraction", "planar-six", seed(float_flag | planar_flag, 6, 32, 4, 6))
    write("fuzz_audio_extraction", "interleaved-stereo", seed(float_flag, 2, 32, 8, 1))
    write("fuzz_audio_extraction", "interleaved-six", seed(float_flag, 6, 32, 4, 1))
    write("fuzz_audio_extraction", "interleaved-zero-channels", seed(float_flag, 0, 32, 8, 1))
    write("fuzz_audio_extraction", "interleaved-short", seed(float_flag, 2, 32, 8, 1, sizes=[60]))
    write("fuzz_audio_extraction", "failing-fill", seed(float_flag, 2, 32, 8, 1, fill_status=-50, retain=True))
    write("fuzz_audio_extraction", "int16", seed(0xC, 2, 16, 8, 1))


def json_line():
    def text(p, b):
        p.int_in_range(0, 3, 0)  # raw bytes
        p.int_in_range(0, 64, len(b))
        p.raw(b)

    def seed(ok, denied, error, items):
        p = Provider()
        p.boolean(ok)
        p.boolean(denied)
        text(p, error)
        p.int_in_range(0, 6, len(items), 32)
        for id_, kind, title, app, w, h, thumb in items:
            p.u64(id_)
            p.int_in_range(0, 2, kind, 32)
            text(p, title)
            text(p, app)
            p.i64(w)
            p.i64(h)
            p.boolean(thumb is not None)
            if thumb is not None:
                text(p, thumb)
        return p.data()

    write("fuzz_json_line", "permission", seed(False, True, b"permission_denied", []))
    write("fuzz_json_line", "sources", seed(True, False, b"", [
        (1, 0, b"Display 1", b"", 1920, 1080, b"/9j/4AAQSkZJRg=="),
        (4294967295, 1, b"Say \"hi\"\\\t\nnext", "Éditeur 文字".encode(), 800, 600, None),
    ]))
    write("fuzz_json_line", "not-utf8", seed(True, False, b"", [
        (7, 1, b"bad \xff\xfe title", b"App", 10, 10, None),
    ]))
    write("fuzz_json_line", "surrogate", seed(False, False, b"\xed\xa0\x80", []))


def packet_reader():
    def packet(kind, payload):
        return bytes([kind]) + struct.pack("<I", len(payload)) + payload

    def seed(stream, chunks, cap=None):
        p = Provider()
        if cap is None:
            p.int_in_range(0, 3, 0)  # the default cap
        else:
            p.int_in_range(0, 3, 1)
            p.int_in_range(0, 300, cap, 32)
        # The stream's length is drawn from 0 to the bytes left at that point:
        # its own byte, the stream and the chunk sizes (one byte while < 256).
        remaining = 1 + len(stream) + len(chunks)
        assert remaining < 256
        p.int_in_range(0, remaining, len(stream))
        p.raw(stream)
        for c in chunks:
            p.int_in_range(0, 64, c)
        return p.data()

    video = packet(1, bytes(range(10)))
    audio = packet(2, bytes(range(100, 116)))
    empty = packet(1, b"")
    write("fuzz_packet_reader", "well-formed", seed(video + audio + empty, [1, 3, 0, 7, 2, 30]))
    write("fuzz_packet_reader", "torn-header", seed(video + audio[:3], [4, 4, 4, 4]))
    write("fuzz_packet_reader", "torn-payload", seed(video + audio[:12], [5, 0, 9]))
    write("fuzz_packet_reader", "unknown-kind", seed(video + b"\x03\x00\x00\x00\x00", [2, 2, 2, 2, 2, 2, 2, 2]))
    write("fuzz_packet_reader", "length-too-large", seed(video + audio, [6, 6, 6], cap=12))
    stats = packet(4, bytes(range(32)))
    write("fuzz_packet_reader", "statistics", seed(video + stats + audio + packet(4, bytes(31)), [9, 20, 3, 11]))


if __name__ == "__main__":
    arguments()
    fit_even_size()
    audio_extraction()
    json_line()
    packet_reader()
