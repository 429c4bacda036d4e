import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import CLIENT_DIR, write_script

import vesk_capture as vc


def item(**fields):
    base = dict(id='7', kind='"window"', title='"T"', app='"A"', width='640', height='480', thumb='""')
    base.update(fields)
    return '{' + ','.join(f'"{k}":{v}' for k, v in base.items()) + '}'


def ok_line(*items):
    return ('{"ok":true,"permissionDenied":false,"error":"","sources":[' + ','.join(items) + ']}\n').encode()


class ParseListOutput(unittest.TestCase):
    def test_ids_are_exact_ints(self):
        r = vc.parse_list_output(ok_line(item(id='18446744073709551615'), item(id='9007199254740993'), item(id='0')))
        self.assertEqual([s.id for s in r.sources], [2**64 - 1, 2**53 + 1, 0])

    def test_every_member(self):
        r = vc.parse_list_output(ok_line(
            item(id='60', kind='"display"', title='"Display 1"', app='""', width='1920', height='1080',
                 thumb='"data:image/jpeg;base64,/9j/4AA="'),
            item(title='"a \\"q\\"\\t\\n \\u00e9 \\ud83d\\udc18"', app='"Grüße"', width='-3')))
        self.assertEqual(r.sources[0], vc.SourceItem(id=60, kind='display', title='Display 1', app='', width=1920,
                                                     height=1080, thumb='data:image/jpeg;base64,/9j/4AA='))
        self.assertEqual(r.sources[1].title, 'a "q"\t\n é 🐘')
        self.assertEqual(r.sources[1].app, 'Grüße')
        self.assertEqual(r.sources[1].width, -3)
        self.assertEqual(vc.thumbnail_jpeg(r.sources[0]), b'\xff\xd8\xff\xe0\x00')
        self.assertIsNone(vc.thumbnail_jpeg(r.sources[1]))

    def test_sides_take_every_signed_64_bit_value(self):
        r = vc.parse_list_output(ok_line(item(width='9223372036854775807', height='-9223372036854775808')))
        self.assertEqual((r.sources[0].width, r.sources[0].height), (2**63 - 1, -2**63))

    def test_failure_shapes(self):
        self.assertEqual(vc.parse_list_output(b'{"ok":false,"permissionDenied":true,"error":"permission_denied",'
                                              b'"sources":[]}\n'),
                         vc.ListResponse(ok=False, permission_denied=True, error='permission_denied', sources=[]))
        self.assertEqual(vc.parse_list_output(ok_line()),
                         vc.ListResponse(ok=True, permission_denied=False, error='', sources=[]))

    def test_refusals(self):
        cases = {
            'no output': b'',
            'no line feed': ok_line()[:-1],
            'two lines': ok_line() * 2,
            'not JSON': b'permission_denied\n',
            'not UTF-8': ok_line(item(title='"ab"')).replace(b'ab', b'a\xff'),
            'an array': b'[]\n',
            'missing ok': b'{"permissionDenied":false,"error":"","sources":[]}\n',
            'ok as int': b'{"ok":1,"permissionDenied":false,"error":"","sources":[]}\n',
            'ok with permission denied': b'{"ok":true,"permissionDenied":true,"error":"","sources":[]}\n',
            'ok with error': b'{"ok":true,"permissionDenied":false,"error":"x","sources":[]}\n',
            'failure with sources': ('{"ok":false,"permissionDenied":false,"error":"x","sources":[' + item()
                                     + ']}\n').encode(),
            'id 2^64': ok_line(item(id='18446744073709551616')),
            'id negative': ok_line(item(id='-1')),
            'id float': ok_line(item(id='7.0')),
            'id exponent': ok_line(item(id='7e2')),
            'id bool': ok_line(item(id='true')),
            'id text': ok_line(item(id='"7"')),
            'kind': ok_line(item(kind='"screen"')),
            'width float': ok_line(item(width='1.5')),
            'width 2^63': ok_line(item(width='9223372036854775808')),
            'height below -2^63': ok_line(item(height='-9223372036854775809')),
            'NaN': ok_line(item(width='NaN')),
            'thumb type': ok_line(item(thumb='"data:image/png;base64,AA=="')),
            'duplicate': b'{"ok":true,"ok":true,"permissionDenied":false,"error":"","sources":[]}\n',
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(vc.ListFormatError):
                    vc.parse_list_output(data)


class ListSourcesWithStandIns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-list-')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_good_line_and_the_environment(self):
        binary = write_script(self.dir, 'ok', '[ "$1" = list ] || exit 9\n'
                              'printf \'{"ok":false,"permissionDenied":false,"error":"%s","sources":[]}\\n\' "$MARK"')
        self.assertEqual(vc.list_sources(binary, env={'MARK': 'seen', 'PATH': os.environ['PATH']}).error, 'seen')

    def test_typed_failures(self):
        with self.assertRaises(vc.ListFormatError):
            vc.list_sources(write_script(self.dir, 'garbage', 'echo hello'))
        with self.assertRaises(vc.ListExitError) as e:
            vc.list_sources(write_script(self.dir, 'exit', 'echo broken >&2; exit 3'))
        self.assertEqual((e.exception.returncode, e.exception.stderr), (3, 'broken\n'))
        with self.assertRaises(vc.ListExitError) as e:
            vc.list_sources(write_script(self.dir, 'signal', 'kill -SEGV $$'))
        self.assertEqual(e.exception.returncode, -11)
        with self.assertRaises(vc.ListTimeoutError):
            vc.list_sources(write_script(self.dir, 'hang', 'exec sleep 30'), timeout=0.3)
        with self.assertRaises(vc.SpawnError) as e:
            vc.list_sources(os.path.join(self.dir, 'missing'))
        self.assertEqual(e.exception.errno, 2)

    def test_where_the_binary_comes_from(self):
        def answering(directory, name, word):
            return write_script(directory, name, 'printf \'{"ok":false,"permissionDenied":false,"error":"%s",'
                                f'"sources":[]}}\\n\' {word}')
        on_path = os.path.join(self.dir, 'bin')
        os.mkdir(on_path)
        answering(on_path, 'vesk-capture', 'path')
        named = answering(self.dir, 'named', 'variable')
        given = answering(self.dir, 'given', 'argument')
        env = {'PATH': on_path + os.pathsep + os.environ['PATH']}
        self.assertEqual(vc.list_sources(env=env).error, 'path')
        self.assertEqual(vc.list_sources(env=dict(env, VESK_CAPTURE_PATH=named)).error, 'variable')
        self.assertEqual(vc.list_sources(given, env=dict(env, VESK_CAPTURE_PATH=named)).error, 'argument')
        missing = os.path.join(self.dir, 'missing')
        cases = [
            ('argument', dict(binary=missing, env=env), 'from the binary argument'),
            ('variable', dict(env=dict(env, VESK_CAPTURE_PATH=missing)), 'from $VESK_CAPTURE_PATH'),
            ('PATH', dict(env={'PATH': missing}), f'looked up on PATH={missing}; no binary argument'),
        ]
        for name, kwargs, said in cases:
            with self.subTest(name), self.assertRaises(vc.SpawnError) as e:
                vc.list_sources(**kwargs)
            self.assertIn(said, str(e.exception))
            with self.subTest(name + ' stream'), self.assertRaises(vc.SpawnError) as e:
                vc.Stream('display', 0, **kwargs).start()
            self.assertIn(said, str(e.exception))


# Run in a child interpreter that imports a copy of the package, so that the
# copy's bin/ can hold a tool: prints the answer's error field, or the SpawnError.
_LIST_IN_COPY = """
import json, sys
import vesk_capture as vc
binary, env = json.loads(sys.argv[1])
assert vc.__file__.startswith(sys.argv[2]), vc.__file__
try:
    print(vc.list_sources(binary, env=env).error)
except vc.SpawnError as e:
    print('SpawnError:', e)
"""


class PackagedTool(unittest.TestCase):
    """The order a platform wheel's user meets: the binary argument, then
    $VESK_CAPTURE_PATH, then the tool inside the package, then PATH."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-packaged-')
        self.site = os.path.join(self.dir, 'site')
        shutil.copytree(os.path.join(CLIENT_DIR, 'vesk_capture'), os.path.join(self.site, 'vesk_capture'),
                        ignore=shutil.ignore_patterns('__pycache__', 'bin'))
        self.packaged = os.path.join(self.site, 'vesk_capture', 'bin', 'vesk-capture')
        self.on_path = os.path.join(self.dir, 'path')
        os.mkdir(self.on_path)
        self.answering(self.on_path, 'vesk-capture', 'path')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def answering(directory, name, word):
        os.makedirs(directory, exist_ok=True)
        return write_script(directory, name, 'printf \'{"ok":false,"permissionDenied":false,"error":"%s",'
                            f'"sources":[]}}\\n\' {word}')

    def list_in_copy(self, binary, env):
        done = subprocess.run([sys.executable, '-c', _LIST_IN_COPY, json.dumps([binary, env]), self.site],
                              env=dict(os.environ, PYTHONPATH=self.site), cwd=self.dir, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_each_place_in_order(self):
        given = self.answering(self.dir, 'given', 'argument')
        named = self.answering(self.dir, 'named', 'variable')
        path = {'PATH': self.on_path + os.pathsep + os.environ['PATH']}
        with_variable = dict(path, VESK_CAPTURE_PATH=named)
        # (what is installed in the package, binary argument, environment, expected answer)
        cases = [
            ('nothing', None, path, 'path'),
            ('nothing', None, with_variable, 'variable'),
            ('tool', None, path, 'package'),
            ('tool', None, with_variable, 'variable'),
            ('tool', given, with_variable, 'argument'),
            ('tool', given, path, 'argument'),
        ]
        for packaged, binary, env, want in cases:
            with self.subTest(packaged=packaged, binary=binary, env=sorted(env)):
                if packaged == 'tool':
                    self.answering(os.path.dirname(self.packaged), 'vesk-capture', 'package')
                elif os.path.exists(self.packaged):
                    os.remove(self.packaged)
                self.assertEqual(self.list_in_copy(binary, env), want)

    def test_the_error_names_every_place_tried(self):
        missing = os.path.join(self.dir, 'missing')
        said = self.list_in_copy(None, {'PATH': missing})
        self.assertTrue(said.startswith('SpawnError: cannot start vesk-capture'), said)
        for place in ('no binary argument', 'no $VESK_CAPTURE_PATH', f'none inside the package at {self.packaged}',
                      f'PATH={missing}'):
            self.assertIn(place, said)

    def test_a_packaged_tool_that_cannot_run_is_reported_not_passed_over(self):
        # A wheel whose tool lost its execute bit: the error says so, rather
        # than another vesk-capture on PATH starting in its place.
        self.answering(os.path.dirname(self.packaged), 'vesk-capture', 'package')
        os.chmod(self.packaged, 0o644)
        said = self.list_in_copy(None, {'PATH': self.on_path})
        self.assertTrue(said.startswith(f'SpawnError: cannot start {self.packaged} (the one inside the package'),
                        said)
        self.assertIn('Permission denied', said)


if __name__ == '__main__':
    unittest.main()
