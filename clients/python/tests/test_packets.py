import os
import random
import struct
import unittest

from support import FIXTURES, jpeg_size, packet

import vesk_capture as vc


def reference(data: bytes):
    """A naive reader of a whole stream, as the reference."""
    out, pos = [], 0
    while pos + 5 <= len(data):
        kind, length = struct.unpack_from('<BI', data, pos)
        out.append((kind, data[pos + 5:pos + 5 + length]))
        pos += 5 + length
    assert pos == len(data)
    return out


def parse(chunks):
    reader = vc.PacketReader()
    out = []
    for c in chunks:
        out.extend(reader.feed(c))
    assert reader.buffered == 0
    return [(p.kind, p.payload) for p in out]


def split(data, cuts):
    bounds = [0] + list(cuts) + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def synthesize(seed, count):
    rnd = random.Random(seed)
    parts = []
    for _ in range(count):
        if rnd.random() < 0.5:
            parts.append(packet(1, bytes(rnd.randrange(256) for _ in range(rnd.randrange(40)))))
        else:
            parts.append(packet(2, bytes(rnd.randrange(256) for _ in range(8 * rnd.randrange(6)))))
    return b''.join(parts)


def load(name):
    with open(os.path.join(FIXTURES, name + '.bin'), 'rb') as f:
        data = f.read()
    with open(os.path.join(FIXTURES, name + '.txt')) as f:
        ready = vc.parse_ready_line(f.read().strip())
    return data, ready


class RecordedStreams(unittest.TestCase):
    def test_frames_are_jpegs_of_the_ready_size_and_audio_is_the_tone(self):
        for name in ('stream-video', 'stream-av'):
            data, ready = load(name)
            packets = parse([data])
            frames = [p for k, p in packets if k == vc.PACKET_VIDEO]
            self.assertGreaterEqual(len(frames), 5)
            for f in frames:
                self.assertEqual(jpeg_size(f), (ready.width, ready.height))
                self.assertEqual(f[-2:], b'\xff\xd9')
            audio = b''.join(p for k, p in packets if k == vc.PACKET_AUDIO)
            if not ready.audio:
                self.assertEqual(audio, b'')
                continue
            samples = vc.audio_samples(audio)
            left, right = samples[0::2], samples[1::2]
            self.assertEqual(left, right)
            rms = (sum(v * v for v in left) / len(left)) ** 0.5
            self.assertAlmostEqual(rms, 0.3 / 2 ** 0.5, delta=0.02)

    def test_every_fixed_chunk_size(self):
        for name in ('stream-video', 'stream-av'):
            data, _ = load(name)
            want = reference(data)
            for size in (1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 3840, 3845, 4096, 65536, len(data)):
                with self.subTest(name=name, size=size):
                    self.assertEqual(parse([data[i:i + size] for i in range(0, len(data), size)]), want)

    def test_every_cut_near_every_boundary(self):
        data, _ = load('stream-av')
        want = reference(data)
        boundaries, pos = [], 0
        for _, payload in want:
            boundaries.append(pos)
            pos += 5 + len(payload)
        points = sorted({b + d for b in boundaries for d in range(-6, 7) if 0 < b + d < len(data)})
        for c in points:
            self.assertEqual(parse(split(data, [c])), want, f'cut at {c}')
        for i, a in enumerate(points):
            for b in points[i + 1:i + 14]:
                if b - a <= 12:
                    self.assertEqual(parse(split(data, [a, b])), want, f'cuts at {a},{b}')

    def test_random_chunkings(self):
        data, _ = load('stream-av')
        want = reference(data)
        rnd = random.Random(5)
        for round_ in range(40):
            scale = (3, 40, 900, 9000)[round_ % 4]
            cuts, c = [], 0
            while True:
                c += 1 + rnd.randrange(scale)
                if c >= len(data):
                    break
                cuts.append(c)
            self.assertEqual(parse(split(data, cuts)), want)


class SynthesizedStreams(unittest.TestCase):
    def test_every_split_in_two_and_three(self):
        data = synthesize(1, 10)
        want = reference(data)
        for a in range(len(data) + 1):
            for b in range(a, len(data) + 1):
                self.assertEqual(parse(split(data, [a, b])), want, f'cuts at {a},{b}')

    def test_empty_payloads(self):
        reader = vc.PacketReader()
        self.assertEqual(reader.feed(packet(1, b'')), [vc.Packet(1, b'')])
        self.assertEqual(reader.feed(packet(2, b'') + packet(1, b'x')[:3]), [vc.Packet(2, b'')])
        self.assertEqual(reader.buffered, 3)
        self.assertEqual(reader.feed(packet(1, b'x')[3:]), [vc.Packet(1, b'x')])
        self.assertEqual(reader.consumed, 16)

    def test_a_large_payload_in_many_chunks(self):
        payload = bytes(range(256)) * 4096  # 1 MiB
        data = packet(1, payload)
        reader = vc.PacketReader()
        got = []
        for i in range(0, len(data), 1000):
            got.extend(reader.feed(data[i:i + 1000]))
        self.assertEqual(got, [vc.Packet(1, payload)])


class MalformedStreams(unittest.TestCase):
    good = packet(1, b'abc')

    def assert_fails(self, chunks, pattern, offset, max_payload=1000):
        reader = vc.PacketReader(max_payload)
        seen = []
        with self.assertRaisesRegex(vc.PacketFormatError, pattern) as ctx:
            for c in chunks:
                seen.extend(reader.feed(c))
        self.assertEqual(ctx.exception.offset, offset)
        self.assertTrue(all(p == vc.Packet(1, b'abc') for p in seen + ctx.exception.packets_before))
        with self.assertRaises(vc.PacketFormatError) as again:
            reader.feed(self.good)
        self.assertIs(again.exception, ctx.exception, 'the reader stays failed')
        return ctx.exception

    def test_packets_before_the_bad_header_are_kept(self):
        e = self.assert_fails([self.good * 3 + struct.pack('<BI', 0, 0)], 'unknown packet kind 0', 3 * len(self.good))
        self.assertEqual(e.packets_before, [vc.Packet(1, b'abc')] * 3)

    def test_unknown_kinds(self):
        for kind in (0, 5, 127, 255):  # 3, 4: the timestamp and statistics packets (test_extensions.py)
            e = self.assert_fails([self.good + packet(kind, b'\0' * 8)], 'unknown packet kind', len(self.good))
            self.assertEqual(e.kind, kind)

    def test_length_above_the_cap_fails_at_the_header(self):
        e = self.assert_fails([self.good, struct.pack('<BI', 1, 1001)], 'exceeds the limit', len(self.good))
        self.assertEqual(e.length, 1001)
        with self.assertRaisesRegex(vc.PacketFormatError, 'limit of 67108864'):
            vc.PacketReader().feed(struct.pack('<BI', 1, 0xFFFFFFFF))

    def test_audio_not_a_multiple_of_8(self):
        for length in (1, 4, 7, 12, 996):
            self.assert_fails([self.good * 2, struct.pack('<BI', 2, length)], 'not a multiple of 8', 2 * len(self.good))

    def test_bad_header_split_across_chunks(self):
        bad = struct.pack('<BI', 9, 0)
        self.assert_fails([self.good + bad[:2], bad[2:]], 'unknown packet kind 9', len(self.good))


class Audio(unittest.TestCase):
    def test_samples(self):
        values = [0.0, 1.0, -1.0, 0.5, -0.25, 3.0e38]
        samples = vc.audio_samples(struct.pack('<6f', *values))
        self.assertEqual(list(samples), [struct.unpack('<f', struct.pack('<f', v))[0] for v in values])


if __name__ == '__main__':
    unittest.main()
