import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support import CLIENT_DIR, octal, packet, process_alive, write_script

import vesk_capture as vc

READY = "printf 'READY 320x180@30 audio=0\\n' >&2\n"


class EndReason(unittest.TestCase):
    def test_mapping(self):
        usage = 'usage: vesk-capture list | stream <display|window> <id> <w> <h> <fps> <audio:0|1>'
        cases = [
            ((0, None, ['READY 320x180@30 audio=0']), {}, ('stopped-by-host', '')),
            ((0, None, ['READY 320x180@30 audio=0', 'vesk-capture stopped: window closed']), {},
             ('stopped-by-service', 'window closed')),
            ((0, None, []), dict(output_closed=True), ('reader-gone', '')),
            ((0, None, ['vesk-capture stopped: x']), dict(output_closed=True), ('stopped-by-service', 'x')),
            ((2, None, [usage]), {}, ('usage', '')),
            ((3, None, ['permission_denied']), {}, ('permission-denied', '')),
            ((4, None, ['window_not_found']), dict(requested_kind='display'), ('not-found', 'window')),
            ((4, None, ['display_not_found']), {}, ('not-found', 'display')),
            ((4, None, []), dict(requested_kind='window'), ('not-found', 'window')),
            ((5, None, ['capture_error: cannot connect to X server :9']), {},
             ('capture-error', 'cannot connect to X server :9')),
            ((5, None, []), {}, ('capture-error', '')),
            ((1, None, []), {}, ('crashed', '')),
            ((None, 11, []), {}, ('crashed', '')),
            ((None, 9, []), dict(stop_requested=True), ('stopped-by-host', '')),
        ]
        for args, kw, want in cases:
            with self.subTest(args=args, kw=kw):
                self.assertEqual(vc.end_reason(*args, **kw), want)

    def test_ready_line(self):
        self.assertEqual(vc.parse_ready_line('READY 1280x720@30 audio=1'), vc.ReadyInfo(1280, 720, 30, True))
        for bad in ('READY 1280x720@30 audio=2', 'READY 1280x720@30', 'READY 1x1@1 audio=1 ', 'ready 2x2@5 audio=0',
                    'READY ４x2@5 audio=0'):
            self.assertIsNone(vc.parse_ready_line(bad), bad)


class Arguments(unittest.TestCase):
    def test_valid(self):
        self.assertEqual(vc.stream_arguments('display', 0), ['stream', 'display', '0', '1280', '720', '30', '0'])
        self.assertEqual(vc.stream_arguments('window', str(2**64 - 1), 2560, 1440, 60, True),
                         ['stream', 'window', '18446744073709551615', '2560', '1440', '60', '1'])
        self.assertEqual(vc.stream_arguments('window', 2**64 - 1, 320, 180, 5)[2], '18446744073709551615')

    def test_refused(self):
        cases = [('Window', 1), ('display', '0x10'), ('display', '-1'), ('display', ' 1'), ('display', '١٢'),
                 ('display', 2**64), ('display', -1), ('display', 1.0), ('display', True), ('display', None)]
        for kind, source in cases:
            with self.subTest(kind=kind, source=source), self.assertRaises((ValueError, TypeError)):
                vc.stream_arguments(kind, source)
        for kw in (dict(max_width=319), dict(max_width=2561), dict(max_height=179), dict(max_height=1441),
                   dict(fps=4), dict(fps=61), dict(fps=30.0), dict(audio=1)):
            with self.subTest(kw=kw), self.assertRaises((ValueError, TypeError)):
                vc.stream_arguments('display', 0, **kw)


class StreamWithStandIns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-stream-')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def script(self, name, body):
        return write_script(self.dir, name, body)

    def test_arguments_arrive_as_given(self):
        out = os.path.join(self.dir, 'argv')
        binary = self.script('args', f'for a in "$@"; do printf "%s\\n" "$a"; done > {out}')
        with vc.Stream('window', '18446744073709551615', fps=12, audio=True, binary=binary) as s:
            self.assertEqual(list(s), [])
        with open(out) as f:
            self.assertEqual(f.read().split('\n')[:-1],
                             ['stream', 'window', '18446744073709551615', '1280', '720', '12', '1'])

    def test_packets_ready_and_stop_by_closing_stdin(self):
        audio = struct.pack('<4f', 0.5, -0.5, 0.25, -0.25)
        data = packet(2, audio) + packet(1, b'\xff\xd8\xff\xd9')
        binary = self.script('pieces', f"printf '{octal(data[:3])}'\nsleep 0.05\nprintf '{octal(data[3:12])}'\n"
                             f"sleep 0.05\n{READY}printf '{octal(data[12:])}'\nexec cat >/dev/null")
        with vc.Stream('display', 0, binary=binary) as s:
            self.assertEqual(s.wait_ready(), vc.ReadyInfo(320, 180, 30, False))
            it = iter(s)
            self.assertEqual(next(it), vc.Packet(2, audio))
            self.assertEqual(next(it), vc.Packet(1, b'\xff\xd8\xff\xd9'))
        self.assertEqual(s.end, vc.EndInfo(0, None, 'stopped-by-host'))

    def test_malformed_stream_stops_the_child(self):
        data = packet(1, b'ok') + struct.pack('<BI', 7, 0)
        binary = self.script('bad', f"{READY}printf '{octal(data)}'\nexec cat >/dev/null")
        with vc.Stream('display', 0, binary=binary) as s:
            got = []
            with self.assertRaises(vc.PacketFormatError) as e:
                for p in s:
                    got.append(p)
            self.assertEqual(e.exception.offset, 7)
            self.assertEqual(got, [vc.Packet(1, b'ok')])
            self.assertEqual(s.end, vc.EndInfo(0, None, 'reader-gone'))

    def test_kill_after_the_stop_timeout(self):
        binary = self.script('stubborn', f'{READY}exec sleep 30 </dev/null')
        s = vc.Stream('display', 0, binary=binary, stop_timeout=0.3).start()
        s.wait_ready()
        t0 = time.monotonic()
        end = s.stop()
        self.assertGreaterEqual(time.monotonic() - t0, 0.28)
        self.assertEqual(end, vc.EndInfo(None, 9, 'stopped-by-host'))
        self.assertFalse(process_alive(s.pid))
        self.assertIs(s.stop(), end)

    def test_set_up_failures(self):
        for status, line, want in [(3, 'permission_denied', ('permission-denied', '')),
                                   (4, 'display_not_found', ('not-found', 'display')),
                                   (5, 'capture_error: no X', ('capture-error', 'no X'))]:
            binary = self.script(f's{status}', f"printf '%s\\n' '{line}' >&2\nexit {status}")
            with self.subTest(status=status), vc.Stream('display', 0, binary=binary) as s:
                with self.assertRaises(vc.StreamEndedError) as e:
                    s.wait_ready()
                self.assertEqual((e.exception.end.status, e.exception.end.reason, e.exception.end.detail),
                                 (status, *want))

    def test_service_stop(self):
        binary = self.script('service', f"{READY}sleep 0.1\nprintf 'vesk-capture stopped: gone\\n' >&2\nexit 0")
        with vc.Stream('display', 0, binary=binary) as s:
            self.assertEqual(list(s), [])
            time.sleep(0.05)
        self.assertEqual(s.end, vc.EndInfo(0, None, 'stopped-by-service', 'gone'))

    def test_bad_ready_line(self):
        binary = self.script('badready', "printf 'READY 1x1 audio=0\\n' >&2\nexec cat >/dev/null")
        with vc.Stream('display', 0, binary=binary) as s, self.assertRaises(vc.StreamProtocolError):
            s.wait_ready()

    def test_missing_binary(self):
        with self.assertRaises(vc.SpawnError):
            vc.Stream('display', 0, binary=os.path.join(self.dir, 'missing')).start()

    def test_stop_while_the_tool_is_blocked_writing(self):
        # The stand-in writes far more than a pipe holds and ends only when stdin closes,
        # like the tool: stop() must read the rest away instead of waiting for the kill.
        binary = self.script('flood', f'{READY}head -c 4000000 /dev/zero | '
                             "python3 -c \"import sys;d=sys.stdin.buffer.read();sys.stdout.buffer.write("
                             "b'\\\\x01'+len(d).to_bytes(4,'little')+d)\"\nexec cat >/dev/null")
        s = vc.Stream('display', 0, binary=binary, stop_timeout=5).start()
        s.wait_ready()
        t0 = time.monotonic()
        end = s.stop()
        self.assertEqual(end.reason, 'stopped-by-host')
        self.assertEqual(end.status, 0, 'ended by itself, not killed')
        self.assertLess(time.monotonic() - t0, 4)

    def test_stop_from_another_thread_ends_the_iteration(self):
        # Like the tool: packets keep coming until stdin reaches end of file, then a clean exit.
        code = ('import os, sys, threading, time\n'
                'threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()\n'
                'sys.stderr.write("READY 320x180@30 audio=0\\n"); sys.stderr.flush()\n'
                'while True:\n'
                '    sys.stdout.buffer.write(bytes([1, 3, 0, 0, 0]) + b"jpg"); sys.stdout.flush(); time.sleep(0.01)\n')
        script = os.path.join(self.dir, 'ticker.py')
        with open(script, 'w') as f:
            f.write(code)
        binary = self.script('ticker', f'exec python3 {script}')
        with vc.Stream('display', 0, binary=binary) as s:
            s.wait_ready()
            timer = threading.Timer(0.3, s.stop)
            timer.start()
            count = 0
            for p in s:
                self.assertEqual(p, vc.Packet(1, b'jpg'))
                count += 1
            timer.join()
        self.assertGreater(count, 5)
        self.assertEqual(s.end, vc.EndInfo(0, None, 'stopped-by-host'))

    def test_interpreter_exit_kills_the_child(self):
        binary = self.script('immortal', f'{READY}exec sleep 60 </dev/null')
        code = ('import sys; sys.path.insert(0, sys.argv[1]); import vesk_capture as vc\n'
                's = vc.Stream("display", 0, binary=sys.argv[2]).start(); s.wait_ready()\n'
                'print(s.pid, flush=True); sys.stdin.readline()\n')
        owner = subprocess.Popen([sys.executable, '-c', code, CLIENT_DIR, binary], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        pid = int(owner.stdout.readline())
        self.assertTrue(process_alive(pid))
        owner.stdin.close()
        owner.wait(timeout=10)
        owner.stdout.close()
        deadline = time.monotonic() + 3
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(pid))


if __name__ == '__main__':
    unittest.main()
