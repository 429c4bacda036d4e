"""The real vesk-capture on a private X server (openbox, an animated test
window and, where PulseAudio is installed, a private audio server)."""

import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from support import BINARY, CLIENT_DIR, TEST_WINDOW, Desktop, jpeg_size

import vesk_capture as vc

TITLE = 'Python test — ✓'


def setUpModule():
    global desktop
    for path in (BINARY, TEST_WINDOW):
        if not os.path.exists(path):
            raise RuntimeError(f'{path} is missing: build first (bash tools/build.sh) or set VESK_CAPTURE_BIN')
    desktop = Desktop(windows=[TITLE], audio=shutil.which('pulseaudio') is not None)


def tearDownModule():
    desktop.stop()


class RealBinary(unittest.TestCase):
    def test_list_sources(self):
        r = vc.list_sources(BINARY, env=desktop.env)
        self.assertTrue(r.ok, r.error)
        displays = [s for s in r.sources if s.kind == 'display']
        self.assertEqual([(d.title, d.width, d.height) for d in displays], [('Display 1', 640, 360)])
        self.assertIsInstance(displays[0].id, int)
        self.assertEqual(jpeg_size(vc.thumbnail_jpeg(displays[0])), (320, 180))
        windows = {s.id: s for s in r.sources if s.kind == 'window'}
        self.assertIn(desktop.windows[0], windows)
        self.assertEqual(windows[desktop.windows[0]].title, TITLE)

    def test_list_with_refused_credentials(self):
        r = vc.list_sources(BINARY, env=dict(desktop.env, XAUTHORITY='/dev/null'))
        self.assertEqual((r.ok, r.permission_denied, r.sources), (False, True, []))

    def test_stream_display_then_stop(self):
        with vc.Stream('display', 0, max_width=320, max_height=180, fps=20, binary=BINARY, env=desktop.env) as s:
            self.assertEqual(s.wait_ready(), vc.ReadyInfo(320, 180, 20, False))
            frames = []
            for p in s:
                self.assertEqual(p.kind, vc.PACKET_VIDEO)
                frames.append(p.payload)
                if len(frames) == 5:
                    break
        for f in frames:
            self.assertEqual(jpeg_size(f), (320, 180))
        self.assertEqual(s.end, vc.EndInfo(0, None, 'stopped-by-host'))

    def test_stream_window(self):
        with vc.Stream('window', desktop.windows[0], max_width=320, max_height=180, binary=BINARY,
                       env=desktop.env) as s:
            self.assertEqual(s.wait_ready(), vc.ReadyInfo(270, 180, 30, False))
            first = next(iter(s))
            self.assertEqual(jpeg_size(first.payload), (270, 180))
        self.assertEqual(s.end.reason, 'stopped-by-host')

    def test_statistics_about_once_a_second(self):
        stats = []
        frames = 0
        with vc.Stream('window', desktop.windows[0], max_width=320, max_height=180, binary=BINARY, env=desktop.env,
                       statistics=True) as s:
            s.wait_ready()
            for item in s.media():
                if isinstance(item, vc.Statistics):
                    stats.append((item, frames))
                    if len(stats) == 2:
                        break
                else:
                    frames += 1
        sent = 0
        for item, arrived in stats:
            self.assertTrue(500 <= item.period_ms <= 2500, item)
            self.assertIsNone(item.timestamp)
            sent += item.frames_sent
            self.assertLessEqual(abs(sent - arrived), 2, (sent, arrived))
        self.assertGreaterEqual(sent, 5)

    def test_window_not_found(self):
        with vc.Stream('window', 2**32, binary=BINARY, env=desktop.env) as s:
            with self.assertRaises(vc.StreamEndedError) as e:
                s.wait_ready()
        self.assertEqual(e.exception.end, vc.EndInfo(4, None, 'not-found', 'window'))

    def test_no_x_server(self):
        with vc.Stream('display', 0, binary=BINARY, env=dict(desktop.env, DISPLAY=':31998')) as s:
            with self.assertRaises(vc.StreamEndedError):
                s.wait_ready()
        self.assertEqual((s.end.status, s.end.reason), (5, 'capture-error'))
        self.assertIn(':31998', s.end.detail)

    def test_save_frames_example(self):
        out = tempfile.mkdtemp(prefix='vesk-py-frames-')
        try:
            args = [sys.executable, os.path.join(CLIENT_DIR, 'examples', 'save_frames.py'), 'display', '0',
                    '--out', out, '--width', '320', '--height', '180', '--fps', '10', '--seconds', '4',
                    '--binary', BINARY]
            if desktop.audio:
                args.append('--audio')
            done = subprocess.run(args, env=desktop.env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, r'^saved \d+ frames \(320x180\) and \d+ audio frames to .*: stopped-by-host')
            frames = sorted(glob.glob(os.path.join(out, 'frame-*.jpg')))
            self.assertGreaterEqual(len(frames), 3)
            self.assertEqual(os.path.basename(frames[0]), 'frame-00001.jpg')
            for path in frames:
                with open(path, 'rb') as f:
                    self.assertEqual(jpeg_size(f.read()), (320, 180))
            if not desktop.audio:
                self.skipTest('pulseaudio is not installed: no audio part')
            with open(os.path.join(out, 'audio.wav'), 'rb') as f:
                wav = f.read()
            self.assertEqual((wav[:4], wav[8:12], wav[12:16]), (b'RIFF', b'WAVE', b'fmt '))
            self.assertEqual(struct.unpack_from('<I', wav, 4)[0], len(wav) - 8)
            tag, channels, rate, byte_rate, align, bits = struct.unpack_from('<HHIIHH', wav, 20)
            self.assertEqual((tag, channels, rate, byte_rate, align, bits), (3, 2, 48000, 384000, 8, 32))
            fact_at = 20 + struct.unpack_from('<I', wav, 16)[0]
            self.assertEqual(wav[fact_at:fact_at + 4], b'fact')
            frames_count = struct.unpack_from('<I', wav, fact_at + 8)[0]
            data_at = fact_at + 12
            self.assertEqual(wav[data_at:data_at + 4], b'data')
            size = struct.unpack_from('<I', wav, data_at + 4)[0]
            self.assertEqual(size, len(wav) - data_at - 8)
            self.assertEqual(frames_count * 8, size)
            self.assertGreater(frames_count, 48000, 'at least a second of sound in four')
            samples = vc.audio_samples(wav[len(wav) - 48000 * 8:])
            rms = (sum(v * v for v in samples[0::2]) / 48000) ** 0.5
            self.assertAlmostEqual(rms, 0.3 / 2 ** 0.5, delta=0.03)
        finally:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
