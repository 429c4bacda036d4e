"""Shared pieces of the tests: paths, scripted stand-ins and a private
desktop (Xvfb, openbox, animated test windows, PulseAudio playing a tone)."""

import math
import os
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(os.path.dirname(CLIENT_DIR))
sys.path.insert(0, CLIENT_DIR)

# The recorded streams are shared with the Node client's tests.
FIXTURES = os.path.join(CLIENT_DIR, '..', 'node', 'test', 'fixtures')
BINARY = os.path.abspath(os.environ.get('VESK_CAPTURE_BIN') or os.path.join(REPO, 'build', 'src', 'vesk-capture'))
TEST_WINDOW = os.path.abspath(os.environ.get('VESK_TEST_WINDOW_BIN')
                              or os.path.join(REPO, 'build', 'tools', 'test-window', 'vesk-test-window'))


def packet(kind: int, payload: bytes) -> bytes:
    return struct.pack('<BI', kind, len(payload)) + payload


def write_script(directory: str, name: str, body: str) -> str:
    path = os.path.join(directory, name)
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + body + '\n')
    os.chmod(path, 0o755)
    return path


def octal(data: bytes) -> str:
    """printf escapes for exact bytes."""
    return ''.join(f'\\{b:03o}' for b in data)


def process_alive(pid: int) -> bool:
    try:
        with open(f'/proc/{pid}/stat') as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(')') + 2] not in 'ZX'


def jpeg_size(data: bytes):
    if data[:2] != b'\xff\xd8':
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack_from('>H', data, i + 2)[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h, w = struct.unpack_from('>HH', data, i + 5)
            return w, h
        i += 2 + length
    return None


def _wait(what, check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError(f'timed out waiting for {what}')
        time.sleep(0.05)


def _ok(cmd, env):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).returncode == 0


class Desktop:
    """A private X server with openbox, animated windows and, when asked, a
    PulseAudio server whose default sink plays a 440 Hz tone at amplitude 0.3."""

    def __init__(self, size='640x360', windows=(), audio=False):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-desktop-')
        self._procs = []
        self.windows = []
        self.audio = False
        try:
            self._start(size, windows, audio)
        except BaseException:
            self.stop()
            raise

    def _log(self, name):
        return open(os.path.join(self.dir, name + '.log'), 'wb')

    def _spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self._procs.append(p)
        return p

    def _start(self, size, windows, audio):
        cookie = secrets.token_hex(16)
        server_auth = os.path.join(self.dir, 'server.auth')
        client_auth = os.path.join(self.dir, 'client.auth')
        subprocess.run(['xauth', '-q', '-f', server_auth, 'add', ':0', 'MIT-MAGIC-COOKIE-1', cookie],
                       check=True, stderr=subprocess.DEVNULL)
        r, w = os.pipe()
        with self._log('xvfb') as log:
            # Xvfb picks a free display number itself and writes it to the descriptor it is given.
            self._spawn(['Xvfb', '-displayfd', str(w), '-screen', '0', f'{size}x24', '-nolisten', 'tcp', '-noreset',
                         '-auth', server_auth], stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(w,))
        os.close(w)
        number = b''
        deadline = time.monotonic() + 10
        while not number.endswith(b'\n'):
            if time.monotonic() > deadline:
                raise RuntimeError('Xvfb did not report a display')
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError('Xvfb exited')
            number += chunk
        os.close(r)
        self.display = ':' + number.decode().strip()
        subprocess.run(['xauth', '-q', '-f', client_auth, 'add', self.display, 'MIT-MAGIC-COOKIE-1', cookie],
                       check=True, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=self.display, XAUTHORITY=client_auth)
        env.pop('WAYLAND_DISPLAY', None)
        self.env = env

        if windows:
            home = os.path.join(self.dir, 'home')
            os.mkdir(home)
            with self._log('openbox') as log:
                self._spawn(['openbox', '--sm-disable'], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            env=dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                                     XDG_CACHE_HOME=os.path.join(home, '.cache')))
            _wait('openbox', lambda: b'window id' in subprocess.run(
                ['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], env=env, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL).stdout)
        for i, title in enumerate(windows):
            with self._log(f'window-{i}') as log:
                p = self._spawn([TEST_WINDOW, '--animate', '--title', title, '--geometry', f'300x200+{20 + 320 * i}+20',
                                 '--color', 'c04030'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                env=env)
            for raw in p.stdout:
                if raw.startswith(b'mapped '):
                    self.windows.append(int(raw.split()[1], 0))
                    break
            else:
                raise RuntimeError('test window exited before it was mapped')

        if audio:
            pulse = os.path.join(self.dir, 'pulse')
            os.mkdir(pulse)
            os.mkdir(os.path.join(self.dir, 'pulse-home'))
            sink = 'vesk_py_test'
            with self._log('pulseaudio') as log:
                self._spawn(['pulseaudio', '--daemonize=no', '--system=no', '-n', '--use-pid-file=no',
                             '--exit-idle-time=-1', '--realtime=no', '--high-priority=no', '--disallow-exit',
                             '-L', f'module-native-protocol-unix socket={pulse}/native auth-anonymous=1',
                             '-L', f'module-null-sink sink_name={sink} format=float32le rate=48000 channels=2'],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            env=dict(os.environ, HOME=os.path.join(self.dir, 'pulse-home'), XDG_RUNTIME_DIR=pulse,
                                     PULSE_RUNTIME_PATH=pulse, PULSE_STATE_PATH=pulse,
                                     DBUS_SESSION_BUS_ADDRESS='disabled:'))
            conf = os.path.join(self.dir, 'pulse-client.conf')
            with open(conf, 'w') as f:
                f.write('autospawn = no\n')
            env.update(PULSE_SERVER=f'unix:{pulse}/native', PULSE_RUNTIME_PATH=pulse,
                       PULSE_COOKIE=os.path.join(pulse, 'cookie'), PULSE_CLIENTCONFIG=conf)
            _wait('pulseaudio', lambda: _ok(['pactl', 'info'], env))
            subprocess.run(['pactl', 'set-default-sink', sink], env=env, check=True, stdout=subprocess.DEVNULL)
            tone = os.path.join(self.dir, 'tone.wav')
            _write_tone(tone)
            with self._log('tone') as log:
                self._spawn(['sh', '-c', 'while paplay -d "$0" "$1"; do :; done', sink, tone],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)
            self.audio = True

    def stop(self):
        for p in reversed(self._procs):
            if p.poll() is not None:
                continue
            try:
                if p.args[0] == 'sh':
                    os.killpg(p.pid, signal.SIGTERM)  # the loop and its paplay
                else:
                    p.terminate()
                p.wait(timeout=3)
            except (OSError, subprocess.TimeoutExpired):
                p.kill()
                p.wait()
        for p in self._procs:
            for stream in (p.stdin, p.stdout):
                if stream is not None:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def _write_tone(path, hz=440, amplitude=0.3, seconds=10):
    rate = 48000
    data = bytearray()
    for i in range(rate * seconds):
        v = struct.pack('<f', amplitude * math.sin(2 * math.pi * hz * i / rate))
        data += v + v
    fmt = struct.pack('<HHIIHHH', 3, 2, rate, rate * 8, 8, 32, 0)
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 4 + 26 + 12 + 8 + len(data)) + b'WAVE' + b'fmt ' + struct.pack('<I', 18)
                + fmt + b'fact' + struct.pack('<II', 4, rate * seconds) + b'data' + struct.pack('<I', len(data)))
        f.write(data)
