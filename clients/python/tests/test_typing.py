"""The client's types as a user's type checker sees them: ``mypy --strict``
accepts a file that uses the client correctly (and the client itself), and
refuses each mistake of another on its line."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from support import CLIENT_DIR

GOOD = '''
import asyncio
from typing import List, Optional

import vesk_capture as vc


def first_frame() -> Optional[bytes]:
    response: vc.ListResponse = vc.list_sources(timeout=5.0, thumbnails=False)
    displays: List[vc.SourceItem] = [s for s in response.sources if s.kind == 'display']
    if not displays:
        return None
    with vc.Stream.for_source(displays[0], max_width=640, max_height=360, fps=10, audio=True,
                              timestamps=True, audio_selection=('exclude', [1234]), statistics=True) as s:
        ready: vc.ReadyInfo = s.wait_ready(timeout=5.0)
        print(ready.width, ready.height)
        for p in s:
            if p.kind == vc.PACKET_VIDEO:
                return p.payload
    end: Optional[vc.EndInfo] = s.end
    print(end)
    return None


async def media() -> None:
    async with vc.AsyncStream('window', '12582913', fps=30, stop_timeout=1.0) as s:
        await s.wait_ready()
        async for item in s:
            if isinstance(item, vc.Frame):
                print(len(item.jpeg), item.timestamp)
            elif isinstance(item, vc.AudioBlock):
                print(item.floats()[0])
            else:
                print(item.frames_dropped)
    print(vc.__version__, s.end)


asyncio.run(media())
'''

# One mistake a line, with what mypy must say about it.
BAD = [
    ("vc.Stream.for_source(source, max_widht=640)", 'Unexpected keyword argument "max_widht"'),
    ("vc.Stream('display', 0, fsp=30)", 'Unexpected keyword argument "fsp" for "Stream"'),
    ("vc.AsyncStream('display', 0, timestamp=True)", 'Unexpected keyword argument "timestamp" for "AsyncStream"'),
    ("vc.Stream('screen', 0)", 'Argument 1 to "Stream" has incompatible type "Literal[\'screen\']"'),
    ("vc.Stream('display', 0, audio_selection=('all', [1]))", 'Argument "audio_selection" to "Stream"'),
    ("print([p for p in vc.PacketReader().feed(b'') if p.kind == 5])", 'Non-overlapping equality check'),
    ("print(vc.Frame(b'').jpg)", '"Frame" has no attribute "jpg"'),
]


def mypy_command():
    # The running interpreter's mypy, else Debian's (python3-mypy).
    for python in (sys.executable, '/usr/bin/python3'):
        if shutil.which(python) and subprocess.run([python, '-m', 'mypy', '--version'], capture_output=True,
                                                   check=False).returncode == 0:
            return [python, '-m', 'mypy']
    raise AssertionError('mypy is not installed (python3-mypy, see tools/install-deps.sh)')


class StrictTypeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-typing-')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def mypy(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, 'w') as f:
            f.write(textwrap.dedent(text).lstrip())
        done = subprocess.run(mypy_command() + ['--strict', '--cache-dir', os.path.join(self.dir, 'cache'), path],
                              cwd=self.dir, env=dict(os.environ, MYPYPATH=CLIENT_DIR), capture_output=True,
                              text=True, timeout=120, check=False)
        return done.returncode, done.stdout + done.stderr

    def test_a_correct_user_file_and_the_client_pass(self):
        status, out = self.mypy('good.py', GOOD)
        self.assertEqual((status, out.strip()), (0, 'Success: no issues found in 1 source file'))

    def test_each_mistake_is_an_error_on_its_line(self):
        lines = ['import vesk_capture as vc', 'source = vc.list_sources().sources[0]'] + [code for code, _ in BAD]
        status, out = self.mypy('bad.py', '\n'.join(lines) + '\n')
        self.assertEqual(status, 1, out)
        errors = {}
        for m in re.finditer(r'^bad\.py:(\d+): error: (.*)$', out, re.M):
            errors.setdefault(int(m[1]), []).append(m[2])
        expected_lines = {i + 3: said for i, (_, said) in enumerate(BAD)}
        self.assertEqual(sorted(errors), sorted(expected_lines), out)
        for line, said in expected_lines.items():
            with self.subTest(lines[line - 1]):
                self.assertIn(said, ' '.join(errors[line]))


if __name__ == '__main__':
    unittest.main()
