"""Client for the vesk-capture helper, standard library only.

- ``list_sources()`` runs ``vesk-capture list`` and returns its answer as a
  ``ListResponse`` of ``SourceItem`` records (ids are Python ints, exact up
  to 2**64 - 1).
- ``Stream`` runs ``vesk-capture stream ...`` as a context manager; iterate
  it for ``Packet(kind, payload)`` tuples (kind 1: one JPEG frame, kind 2:
  interleaved stereo float32 little-endian samples at 48 kHz).
- ``PacketReader`` parses the packet stream incrementally, from chunks of any
  size.
- ``Stream.media()`` yields ``Frame`` and ``AudioBlock`` records, with the
  capture ``timestamp`` when asked for (``timestamps=True``), and with
  ``statistics=True`` a ``Statistics`` record about once a second: what was
  sent and what was dropped, and why.
- ``AsyncStream`` and ``list_sources_async()`` are the same for asyncio
  (``async with``, ``async for``).
- ``FloatWavWriter`` writes the audio as a 32-bit float WAV file.

The tool is always started with an argument list, never through a shell.
"""

from __future__ import annotations

import array
import asyncio
import atexit
import base64
import collections
import json
import os
import re
import select
import struct
import subprocess
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import AsyncIterator, Dict, Iterator, List, Literal, Mapping, Optional, Sequence, Tuple, Union

__all__ = [
    'AsyncStream', 'AudioBlock', 'AudioSelection', 'Frame', 'PACKET_STATISTICS', 'PACKET_TIMESTAMP', 'Statistics',
    'extension_environment', 'statistics_counts',
    'list_sources_async', 'timestamp_micros',
    'AUDIO_CHANNELS', 'AUDIO_FRAME_BYTES', 'AUDIO_SAMPLE_RATE', 'DEFAULT_MAX_PAYLOAD', 'EndInfo', 'FloatWavWriter',
    'ListError', 'ListExitError', 'ListFormatError', 'ListResponse', 'ListTimeoutError', 'MAX_SOURCE_ID',
    'PACKET_AUDIO', 'PACKET_VIDEO', 'Packet', 'PacketFormatError', 'PacketReader', 'ReadyInfo', 'SourceItem',
    'SpawnError', 'Stream',
    'StreamEndedError', 'StreamProtocolError', 'VeskCaptureError', 'default_binary', 'end_reason', 'list_sources',
    'parse_list_output', 'parse_ready_line', 'stream_arguments', 'thumbnail_jpeg',
]

PACKET_VIDEO = 1
PACKET_AUDIO = 2
# Only with timestamps asked for: 8 bytes, the capture time of the next
# packet in microseconds of the monotonic clock (unsigned 64-bit LE).
PACKET_TIMESTAMP = 3
TIMESTAMP_BYTES = 8
# Only with statistics asked for, about once a second: 32 bytes, eight
# unsigned 32-bit LE counts since the last one (see Statistics).
PACKET_STATISTICS = 4
STATISTICS_BYTES = 32
HEADER_SIZE = 5
AUDIO_FRAME_BYTES = 8
AUDIO_SAMPLE_RATE = 48000
AUDIO_CHANNELS = 2
DEFAULT_MAX_PAYLOAD = 64 * 1024 * 1024
MAX_SOURCE_ID = 2**64 - 1

# What the tool accepts; it would clamp anything else silently, so the
# client refuses such values instead.
LIMITS = {'max_width': (320, 2560), 'max_height': (180, 1440), 'fps': (5, 60)}

_THUMB_PREFIX = 'data:image/jpeg;base64,'
_STOPPED_PREFIX = 'vesk-capture stopped: '
_CAPTURE_ERROR_PREFIX = 'capture_error: '


class VeskCaptureError(Exception):
    """Base of every error this module raises."""


class SpawnError(VeskCaptureError):
    """The tool could not be started (missing binary, not executable...)."""

    def __init__(self, binary: str, cause: OSError, tried: Optional[str] = None):
        where = '' if tried is None else f' ({tried})'
        super().__init__(f'cannot start {binary}{where}: {cause}')
        self.binary = binary
        self.errno = cause.errno
        # Where the binary came from ("from $VESK_CAPTURE_PATH", "looked up on PATH=..."), when known.
        self.tried = tried


class ListError(VeskCaptureError):
    """``list`` did not give a usable answer."""


class ListExitError(ListError):
    """``list`` ended with a non-zero status or a signal (it exits 0 when it works)."""

    def __init__(self, returncode: int, stderr: str):
        how = f'was killed by signal {-returncode}' if returncode < 0 else f'exited with status {returncode}'
        super().__init__(f'vesk-capture list {how}: {stderr.strip()}')
        self.returncode = returncode
        self.stderr = stderr


class ListTimeoutError(ListError):
    """``list`` gave no answer in time; it has been killed."""


class ListFormatError(ListError):
    """The output of ``list`` is not exactly one well-formed response line."""


class PacketFormatError(VeskCaptureError):
    """The packet stream is malformed; it cannot be resynchronised."""

    def __init__(self, detail: str, offset: int, kind: int, length: int):
        super().__init__(f'malformed packet stream at byte {offset}: {detail}')
        self.offset = offset
        self.kind = kind
        self.length = length
        self.packets_before: list = []


class StreamProtocolError(VeskCaptureError):
    """A line on the tool's stderr breaks the protocol (a bad READY line)."""


class StreamEndedError(VeskCaptureError):
    """The stream ended before its READY line; ``end`` says why."""

    def __init__(self, end: 'EndInfo'):
        super().__init__(f'vesk-capture stream ended before it was ready: {end.reason} {end.detail}'.rstrip())
        self.end = end


def default_binary(env: Optional[Mapping[str, str]] = None) -> str:
    """$VESK_CAPTURE_PATH, else ``vesk-capture`` looked up on PATH."""
    return _choose_binary(None, env)[0]


def _choose_binary(binary: Optional[str], env: Optional[Mapping[str, str]]) -> Tuple[str, str]:
    # The tool and where it came from, for a SpawnError: the argument, else
    # $VESK_CAPTURE_PATH, else PATH (of the environment the child gets).
    if binary:
        return binary, 'from the binary argument'
    env = os.environ if env is None else env
    named = env.get('VESK_CAPTURE_PATH')
    if named:
        return os.path.abspath(named), 'from $VESK_CAPTURE_PATH'
    return 'vesk-capture', (f"looked up on PATH={env.get('PATH', '')}; "
                            'no binary argument and no $VESK_CAPTURE_PATH given')


# ---------------------------------------------------------------- extensions

# 'system', ('exclude', [pid, ...]) or ('only', [pid, ...]): which audio a
# stream with audio records (everything; all but what these processes and
# their children play; only that).
AudioSelection = Union[str, Tuple[str, Sequence[int]]]

THUMBNAIL_LIMITS = {'width': (32, 2560), 'height': (18, 1440)}
_MAX_PID = 2147483647


def _audio_value(selection: AudioSelection) -> str:
    if selection == 'system':
        return 'system'
    if isinstance(selection, tuple) and len(selection) == 2 and selection[0] in ('exclude', 'only'):
        mode, pids = selection
        if isinstance(pids, (list, tuple)) and pids and all(_is_int(p) and 1 <= p <= _MAX_PID for p in pids):
            return f'{mode}:' + ','.join(str(p) for p in pids)
    raise ValueError("audio_selection must be 'system', ('exclude', [pid, ...]) or ('only', [pid, ...]) "
                     f'with pids from 1 to {_MAX_PID}, not {selection!r}')


def _flag(name: str, value: object) -> str:
    if not isinstance(value, bool):
        raise TypeError(f'{name} must be a bool, not {value!r}')
    return '1' if value else '0'


def extension_environment(env: Optional[Mapping[str, str]], timestamps: Optional[bool] = None,
                          audio_selection: Optional[AudioSelection] = None, thumbnails: Optional[bool] = None,
                          thumbnail_size: Optional[Tuple[int, int]] = None,
                          statistics: Optional[bool] = None) -> Optional[Dict[str, str]]:
    """The child's environment: ``env`` (default os.environ) with the tool's
    variables for the options given; None (inherit) when none is given and
    env is None. Values the tool would refuse or clamp raise ValueError."""
    extra: Dict[str, str] = {}
    if timestamps is not None:
        extra['VESK_CAPTURE_TIMESTAMPS'] = _flag('timestamps', timestamps)
    if statistics is not None:
        extra['VESK_CAPTURE_STATS'] = _flag('statistics', statistics)
    if audio_selection is not None:
        extra['VESK_CAPTURE_AUDIO'] = _audio_value(audio_selection)
    if thumbnails is not None:
        extra['VESK_CAPTURE_THUMBNAILS'] = _flag('thumbnails', thumbnails)
    if thumbnail_size is not None:
        if not (isinstance(thumbnail_size, tuple) and len(thumbnail_size) == 2):
            raise TypeError(f'thumbnail_size must be a (width, height) tuple, not {thumbnail_size!r}')
        for name, v in zip(('width', 'height'), thumbnail_size):
            low, high = THUMBNAIL_LIMITS[name]
            if not _is_int(v) or not low <= v <= high or v % 2:
                raise ValueError(f'thumbnail {name} must be an even int from {low} to {high}, not {v!r}')
        extra['VESK_CAPTURE_THUMBNAIL_SIZE'] = f'{thumbnail_size[0]}x{thumbnail_size[1]}'
    if not extra:
        return None if env is None else dict(env)
    out = dict(os.environ if env is None else env)
    out.update(extra)
    return out


# ---------------------------------------------------------------- children

_live = weakref.WeakSet()  # type: weakref.WeakSet[subprocess.Popen]


@atexit.register
def _kill_live_children() -> None:
    # A normal interpreter exit never leaves a capture running. If the owner
    # dies by a signal, the kernel closes its end of stdin and the tool stops
    # itself on end of file.
    for proc in list(_live):
        if proc.poll() is None:
            try:
                proc.kill()
                proc.wait(timeout=2)
            except (OSError, subprocess.TimeoutExpired):
                pass


# ---------------------------------------------------------------- list


@dataclass(frozen=True)
class SourceItem:
    """One display or window of the list."""

    id: int  # unsigned 64-bit
    kind: Literal['display', 'window']
    title: str
    app: str  # the owning application ('' for displays)
    width: int  # points (pixels on X11)
    height: int
    thumb: str  # '' or a JPEG data: URL; thumbnail_jpeg() decodes it


@dataclass(frozen=True)
class ListResponse:
    """The answer of ``list``: ``ok`` with sources, or a failure (no sources) and its ``error``."""

    ok: bool
    permission_denied: bool
    error: str
    sources: List[SourceItem]


async def list_sources_async(binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                             timeout: float = 15.0, thumbnails: Optional[bool] = None,
                             thumbnail_size: Optional[Tuple[int, int]] = None) -> ListResponse:
    """``list_sources`` for asyncio; cancelling it kills the tool."""
    child_env = extension_environment(env, thumbnails=thumbnails, thumbnail_size=thumbnail_size)
    binary, tried = _choose_binary(binary, child_env)
    try:
        proc = await asyncio.create_subprocess_exec(binary, 'list', stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, env=child_env)
    except OSError as e:
        raise SpawnError(binary, e, tried) from e
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError as e:
        raise ListTimeoutError(f'vesk-capture list gave no answer within {timeout} s') from e
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    if proc.returncode != 0:
        raise ListExitError(proc.returncode, err.decode('utf-8', 'replace'))
    return parse_list_output(out)


def list_sources(binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 timeout: float = 15.0, thumbnails: Optional[bool] = None,
                 thumbnail_size: Optional[Tuple[int, int]] = None) -> ListResponse:
    """Runs ``vesk-capture list`` and returns the parsed response.

    ``thumbnails=False`` grabs no thumbnails (every ``thumb`` is ''), a
    faster list; ``thumbnail_size=(w, h)`` fits them into another box (even
    sides, 32..2560 x 18..1440). A failure the tool reports (for instance
    missing permission) is a normal result with ``ok`` False. Raises
    SpawnError, ListExitError, ListTimeoutError or ListFormatError.
    """
    child_env = extension_environment(env, thumbnails=thumbnails, thumbnail_size=thumbnail_size)
    binary, tried = _choose_binary(binary, child_env)
    try:
        done = subprocess.run([binary, 'list'], stdin=subprocess.DEVNULL, capture_output=True,
                              env=child_env, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as e:
        raise ListTimeoutError(f'vesk-capture list gave no answer within {timeout} s') from e
    except OSError as e:
        raise SpawnError(binary, e, tried) from e
    if done.returncode != 0:
        raise ListExitError(done.returncode, done.stderr.decode('utf-8', 'replace'))
    return parse_list_output(done.stdout)


def _no_duplicates(pairs: List[Tuple[str, object]]) -> Dict:
    out: Dict = {}
    for k, v in pairs:
        if k in out:
            raise ListFormatError(f'duplicate member {k!r}')
        out[k] = v
    return out


def _no_constant(name: str) -> None:
    raise ListFormatError(f'{name} is not JSON')


def parse_list_output(data: bytes) -> ListResponse:
    """Parses the raw standard output of ``list``: strict UTF-8, one line, one LF."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError as e:
        raise ListFormatError('output is not valid UTF-8') from e
    if text == '':
        raise ListFormatError('no output')
    nl = text.find('\n')
    if nl != len(text) - 1:
        raise ListFormatError('the line has no line feed' if nl < 0 else 'more than one line')
    try:
        root = json.loads(text[:-1], object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except ValueError as e:
        if isinstance(e, ListFormatError):
            raise
        raise ListFormatError(f'invalid JSON: {e}') from e
    if not isinstance(root, dict):
        raise ListFormatError('the response is not an object')
    for key in ('ok', 'permissionDenied'):
        if not isinstance(root.get(key), bool):
            raise ListFormatError(f'"{key}" is missing or not a boolean')
    if not isinstance(root.get('error'), str):
        raise ListFormatError('"error" is missing or not a string')
    if not isinstance(root.get('sources'), list):
        raise ListFormatError('"sources" is missing or not an array')
    sources = [_source(v, i) for i, v in enumerate(root['sources'])]
    if root['ok']:
        if root['permissionDenied']:
            raise ListFormatError('"ok" and "permissionDenied" are both true')
        if root['error'] != '':
            raise ListFormatError('"ok" is true but "error" is not empty')
    elif sources:
        raise ListFormatError('"ok" is false but "sources" is not empty')
    return ListResponse(ok=root['ok'], permission_denied=root['permissionDenied'], error=root['error'], sources=sources)


def _is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _source(v: object, i: int) -> SourceItem:
    where = f'sources[{i}].'
    if not isinstance(v, dict):
        raise ListFormatError(f'sources[{i}] is not an object')
    if not _is_int(v.get('id')) or not 0 <= v['id'] <= MAX_SOURCE_ID:
        raise ListFormatError(f'{where}"id" is missing or not an unsigned 64-bit integer')
    if v.get('kind') not in ('display', 'window'):
        raise ListFormatError(f'{where}"kind" is neither "display" nor "window"')
    for key in ('title', 'app', 'thumb'):
        if not isinstance(v.get(key), str):
            raise ListFormatError(f'{where}"{key}" is missing or not a string')
    for key in ('width', 'height'):
        if not _is_int(v.get(key)) or not -2**63 <= v[key] < 2**63:
            raise ListFormatError(f'{where}"{key}" is missing or not an integer')
    if v['thumb'] and not v['thumb'].startswith(_THUMB_PREFIX):
        raise ListFormatError(f'{where}"thumb" is neither empty nor a JPEG data URL')
    return SourceItem(**{k: v[k] for k in ('id', 'kind', 'title', 'app', 'width', 'height', 'thumb')})


def thumbnail_jpeg(source: SourceItem) -> Optional[bytes]:
    """The JPEG bytes of a source's thumbnail, or None when it has none."""
    thumb = source.thumb
    return base64.b64decode(thumb[len(_THUMB_PREFIX):], validate=True) if thumb else None


# ---------------------------------------------------------------- packets

Packet = collections.namedtuple('Packet', 'kind payload')
Packet.__doc__ = ('One packet: kind 1 (payload: one JPEG), 2 (payload: float32 LE stereo samples) or, when '
                  'timestamps were asked for, 3 (the next packet\'s capture time, see timestamp_micros).')


def timestamp_micros(payload: bytes) -> int:
    """The monotonic microseconds a timestamp packet's payload carries."""
    if len(payload) != TIMESTAMP_BYTES:
        raise ValueError(f'a timestamp payload has {TIMESTAMP_BYTES} bytes, not {len(payload)}')
    return struct.unpack('<Q', payload)[0]


@dataclass(frozen=True)
class Frame:
    """One JPEG frame; ``timestamp``: its capture time (monotonic microseconds) when asked for."""
    jpeg: bytes
    timestamp: Optional[int] = None


@dataclass(frozen=True)
class AudioBlock:
    """Interleaved stereo float32 LE samples at 48 kHz; ``timestamp``: of the first sample, when asked for."""
    samples: bytes
    timestamp: Optional[int] = None

    def floats(self) -> array.array:
        return audio_samples(self.samples)


@dataclass(frozen=True)
class Statistics:
    """One statistics packet: what happened since the one before it (the
    first: since the capture started); ``timestamp``: when the counts were
    taken, with timestamps asked for."""
    period_ms: int  # milliseconds the counts cover
    frames_sent: int  # video packets written
    frames_skipped: int  # not captured: the output still held earlier frames (a slow reader or encoder)
    frames_dropped: int  # captured, not sent: the encoder was busy with another, or failed
    audio_blocks_sent: int  # audio packets written
    audio_blocks_dropped: int  # dropped: too much audio already waited for the output (a slow reader)
    audio_blocks_dropped_ahead: int  # dropped: they came faster than audio plays (a backlog)
    audio_frames_dropped: int  # 48 kHz sample frames of both kinds of dropped blocks
    timestamp: Optional[int] = None


def statistics_counts(payload: bytes, timestamp: Optional[int] = None) -> Statistics:
    """The counts a statistics packet's payload carries."""
    if len(payload) != STATISTICS_BYTES:
        raise ValueError(f'a statistics payload has {STATISTICS_BYTES} bytes, not {len(payload)}')
    return Statistics(*struct.unpack('<8I', payload), timestamp=timestamp)


def _media(packets, state: Dict[str, Optional[int]]):
    # Pairs each frame, audio block and statistics packet with the timestamp packet before it.
    for p in packets:
        if p.kind == PACKET_TIMESTAMP:
            state['pending'] = timestamp_micros(p.payload)
            continue
        stamp, state['pending'] = state.get('pending'), None
        if p.kind == PACKET_STATISTICS:
            yield statistics_counts(p.payload, stamp)
        else:
            yield Frame(p.payload, stamp) if p.kind == PACKET_VIDEO else AudioBlock(p.payload, stamp)


class PacketReader:
    """Incremental parser of the packet stream, for chunks of any size.

    ``feed(chunk)`` returns the packets the chunk completed. The first
    malformed header (unknown kind, a length above ``max_payload``, an audio
    length not a multiple of 8, a timestamp not of 8 bytes or right after
    another, statistics not of 32 bytes) raises PacketFormatError, and so does every
    later call; the error's ``packets_before`` holds the packets that the
    failing chunk completed before the bad header.
    """

    def __init__(self, max_payload: int = DEFAULT_MAX_PAYLOAD):
        if not 0 <= max_payload <= 0xFFFFFFFF:
            raise ValueError('max_payload must be from 0 to 2**32 - 1')
        self._max = max_payload
        self._buf = bytearray()
        self._base = 0  # stream offset of _buf[0]
        self._header: Optional[Tuple[int, int]] = None
        self._after_timestamp = False
        self.failure: Optional[PacketFormatError] = None

    @property
    def buffered(self) -> int:
        """Bytes held for a packet not yet complete (0 exactly at a boundary)."""
        return len(self._buf)

    @property
    def consumed(self) -> int:
        """Total bytes fed so far."""
        return self._base + len(self._buf)

    def feed(self, chunk: bytes) -> List[Packet]:
        if self.failure is not None:
            raise self.failure
        self._buf += chunk
        out: List[Packet] = []
        buf = self._buf
        pos = 0
        try:
            while True:
                if self._header is None:
                    if len(buf) - pos < HEADER_SIZE:
                        break
                    kind, length = struct.unpack_from('<BI', buf, pos)
                    self._check(kind, length, self._base + pos, out)
                    self._header = (kind, length)
                kind, length = self._header
                if len(buf) - pos - HEADER_SIZE < length:
                    break
                start = pos + HEADER_SIZE
                out.append(Packet(kind, bytes(buf[start:start + length])))
                pos = start + length
                self._header = None
        finally:
            # One shift per chunk keeps long payloads linear in their size.
            if pos:
                del buf[:pos]
                self._base += pos
        return out

    def _check(self, kind: int, length: int, offset: int, before: List[Packet]) -> None:
        problem = None
        if kind not in (PACKET_VIDEO, PACKET_AUDIO, PACKET_TIMESTAMP, PACKET_STATISTICS):
            problem = f'unknown packet kind {kind}'
        elif kind == PACKET_STATISTICS and length != STATISTICS_BYTES:
            problem = f'statistics payload length {length} is not {STATISTICS_BYTES}'
        elif kind == PACKET_TIMESTAMP and length != TIMESTAMP_BYTES:
            problem = f'timestamp payload length {length} is not {TIMESTAMP_BYTES}'
        elif kind == PACKET_TIMESTAMP and self._after_timestamp:
            problem = 'two timestamps in a row'
        elif length > self._max:
            problem = f'payload length {length} exceeds the limit of {self._max} bytes'
        elif kind == PACKET_AUDIO and length % AUDIO_FRAME_BYTES:
            problem = f'audio payload length {length} is not a multiple of {AUDIO_FRAME_BYTES}'
        if problem is not None:
            self.failure = PacketFormatError(problem, offset, kind, length)
            self.failure.packets_before = before
            raise self.failure
        self._after_timestamp = kind == PACKET_TIMESTAMP


def audio_samples(payload: bytes) -> array.array:
    """An audio payload as an array of floats (left, right, left, ...)."""
    samples = array.array('f')
    samples.frombytes(payload)
    if sys.byteorder != 'little':
        samples.byteswap()
    return samples


# ---------------------------------------------------------------- stream


@dataclass(frozen=True)
class ReadyInfo:
    width: int
    height: int
    fps: int
    audio: bool


@dataclass(frozen=True)
class EndInfo:
    """How a stream ended.

    ``reason`` is one of 'stopped-by-host', 'stopped-by-service',
    'reader-gone', 'permission-denied', 'not-found', 'capture-error', 'usage',
    'crashed'. ``detail`` is the service's message (stopped-by-service),
    'window' or 'display' (not-found), the description (capture-error), and
    empty otherwise. ``signal`` is set when the process was killed.
    """
    status: Optional[int]
    signal: Optional[int]
    reason: str
    detail: str = ''


def parse_ready_line(line: str) -> Optional[ReadyInfo]:
    """The values of a READY line (without its line feed), or None."""
    m = re.fullmatch(r'READY ([0-9]{1,9})x([0-9]{1,9})@([0-9]{1,9}) audio=([01])', line)
    if m is None:
        return None
    return ReadyInfo(int(m[1]), int(m[2]), int(m[3]), m[4] == '1')


def end_reason(status: Optional[int], signal: Optional[int], stderr_lines: List[str],
               requested_kind: Optional[str] = None, stop_requested: bool = False,
               output_closed: bool = False) -> Tuple[str, str]:
    """Maps how the tool ended to (reason, detail); see EndInfo."""
    def last(prefix: str) -> Optional[str]:
        for line in reversed(stderr_lines):
            if line.startswith(prefix):
                return line
        return None

    if signal is not None:
        return ('stopped-by-host', '') if stop_requested else ('crashed', '')
    if status == 0:
        stopped = last(_STOPPED_PREFIX)
        if stopped is not None:
            return 'stopped-by-service', stopped[len(_STOPPED_PREFIX):]
        if output_closed:
            return 'reader-gone', ''
        # The remaining cause of a clean exit is end of file on stdin, which only the host brings about.
        return 'stopped-by-host', ''
    if status == 2:
        return 'usage', ''
    if status == 3:
        return 'permission-denied', ''
    if status == 4:
        if 'window_not_found' in stderr_lines:
            return 'not-found', 'window'
        if 'display_not_found' in stderr_lines:
            return 'not-found', 'display'
        return 'not-found', requested_kind if requested_kind in ('window', 'display') else 'display'
    if status == 5:
        line = last(_CAPTURE_ERROR_PREFIX)
        return 'capture-error', '' if line is None else line[len(_CAPTURE_ERROR_PREFIX):]
    return 'crashed', ''


def stream_arguments(kind: str, source_id, max_width: int = 1280, max_height: int = 720, fps: int = 30,
                     audio: bool = False) -> List[str]:
    """The validated argument list for ``stream``; raises ValueError or TypeError."""
    if kind not in ('display', 'window'):
        raise ValueError(f'kind must be "display" or "window", not {kind!r}')
    if isinstance(source_id, str):
        if not source_id.isascii() or not source_id.isdigit():
            raise ValueError(f'id must be decimal digits only, not {source_id!r}')
        value = int(source_id)
    elif _is_int(source_id):
        value = source_id
    else:
        raise TypeError(f'id must be an int or a decimal string, not {type(source_id).__name__}')
    if not 0 <= value <= MAX_SOURCE_ID:
        raise ValueError(f'id must be from 0 to {MAX_SOURCE_ID}, not {value}')
    numbers = {'max_width': max_width, 'max_height': max_height, 'fps': fps}
    for name, v in numbers.items():
        low, high = LIMITS[name]
        if not _is_int(v):
            raise TypeError(f'{name} must be an int, not {v!r}')
        if not low <= v <= high:
            raise ValueError(f'{name} must be from {low} to {high}, not {v}')
    if not isinstance(audio, bool):
        raise TypeError(f'audio must be a bool, not {audio!r}')
    return ['stream', kind, str(value), str(max_width), str(max_height), str(fps), '1' if audio else '0']


def _configure(stream, kind: str, source_id, max_width: int, max_height: int, fps: int, audio: bool,
               binary: Optional[str], env: Optional[Mapping[str, str]], stop_timeout: float,
               timestamps: Optional[bool], audio_selection: Optional[AudioSelection],
               statistics: Optional[bool] = None) -> None:
    """What Stream and AsyncStream set up alike before they start the tool."""
    stream.args = stream_arguments(kind, source_id, max_width, max_height, fps, audio)
    stream.kind = kind
    stream.env = extension_environment(env, timestamps=timestamps, audio_selection=audio_selection,
                                       statistics=statistics)
    stream.binary, stream._tried = _choose_binary(binary, stream.env)
    stream.stop_timeout = stop_timeout
    stream.stderr_lines = []
    stream.ready = None
    stream.end = None


class Stream:
    """One ``vesk-capture stream`` child, as a context manager.

        with Stream('display', 0, max_width=640, max_height=360) as s:
            print(s.wait_ready())
            for packet in s:
                ...
                if enough:
                    break
        print(s.end)

    Leaving the block calls ``stop()``: stdin is closed, the tool finishes,
    and it is killed if it has not exited after ``stop_timeout`` seconds.
    Iteration ends when the tool's stdout ends; a malformed stream raises
    PacketFormatError after the child has been stopped.
    """

    stderr_lines: List[str]
    ready: Optional[ReadyInfo]
    end: Optional[EndInfo]

    def __init__(self, kind: str, source_id, max_width: int = 1280, max_height: int = 720, fps: int = 30,
                 audio: bool = False, binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 stop_timeout: float = 2.0, max_payload: int = DEFAULT_MAX_PAYLOAD, timestamps: Optional[bool] = None,
                 audio_selection: Optional[AudioSelection] = None, statistics: Optional[bool] = None):
        _configure(self, kind, source_id, max_width, max_height, fps, audio, binary, env, stop_timeout, timestamps,
                   audio_selection, statistics)
        self.protocol_error: Optional[StreamProtocolError] = None
        self._reader = PacketReader(max_payload)
        self._proc: Optional[subprocess.Popen] = None
        self._ready_event = threading.Event()
        self._stderr_thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._stop_lock = threading.Lock()
        self._stop_requested = False
        self._output_closed = False
        self._reader_gone = False
        self._read_lock = threading.Lock()

    @property
    def pid(self) -> Optional[int]:
        return None if self._proc is None else self._proc.pid

    def start(self) -> 'Stream':
        if self._proc is not None:
            raise RuntimeError('already started')
        try:
            # stdin is a pipe that we hold: the tool stops when we close it.
            self._proc = subprocess.Popen([self.binary] + self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=self.env, bufsize=0)
        except OSError as e:
            raise SpawnError(self.binary, e, self._tried) from e
        _live.add(self._proc)
        self._stderr_thread = threading.Thread(target=self._read_stderr, name='vesk-capture stderr', daemon=True)
        self._stderr_thread.start()
        return self

    def __enter__(self) -> 'Stream':
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _read_stderr(self) -> None:
        assert self._proc is not None and self._proc.stderr is not None
        for raw in self._proc.stderr:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            with self._lock:
                self.stderr_lines.append(line)
                del self.stderr_lines[:-100]
            if line.startswith('READY'):
                info = parse_ready_line(line)
                if info is None or self.ready is not None:
                    self.protocol_error = StreamProtocolError(f'bad READY line: {line!r}')
                else:
                    self.ready = info
                self._ready_event.set()
        # stderr ends only when the tool exits: whoever waits for READY must stop waiting.
        self._ready_event.set()

    def wait_ready(self, timeout: float = 10.0) -> ReadyInfo:
        """Waits for READY. Raises StreamEndedError if the tool ends first,
        StreamProtocolError for a bad READY line, TimeoutError otherwise."""
        if self._proc is None:
            raise RuntimeError('not started')
        if not self._ready_event.wait(timeout):
            raise TimeoutError(f'no READY line within {timeout} s')
        if self.protocol_error is not None:
            self.stop()
            raise self.protocol_error
        if self.ready is None:  # stderr closed without READY: the tool is exiting
            raise StreamEndedError(self.stop())
        return self.ready

    @classmethod
    def for_source(cls, source: SourceItem, **options) -> 'Stream':
        """A stream of a listed source: its kind and id come from the record."""
        return cls(source.kind, source.id, **options)

    def __iter__(self) -> Iterator[Packet]:
        return self.packets()

    def media(self, chunk_size: int = 65536) -> Iterator[Union[Frame, AudioBlock, Statistics]]:
        """The frames and audio blocks (and Statistics, when asked for), in order, each with its timestamp
        when asked for."""
        return _media(self.packets(chunk_size), {})

    def packets(self, chunk_size: int = 65536) -> Iterator[Packet]:
        """The packets, in order, until the tool's stdout ends."""
        if self._proc is None:
            raise RuntimeError('not started')
        while True:
            try:
                packets = self._read_and_parse(chunk_size, None)
            except PacketFormatError as e:
                # Stop reading before the stop: the tool's next write fails, and the end says so.
                self._reader_gone = True
                self._close_output()
                self.stop()
                yield from e.packets_before
                raise
            if packets is None:
                return
            yield from packets

    def _read_and_parse(self, chunk_size: int, timeout: Optional[float]) -> Optional[List[Packet]]:
        """One read of stdout, parsed. None at the end of the output (or when
        the read lock or data did not come within timeout). Reading and
        parsing happen under one lock, so that a stop() from another thread,
        which reads the rest away, never tears the packet framing."""
        if not self._read_lock.acquire(timeout=-1 if timeout is None else max(0.0, timeout)):
            return None
        try:
            if self._output_closed:
                return None
            fd = self._proc.stdout.fileno()
            if timeout is not None and not select.select([fd], [], [], max(0.0, timeout))[0]:
                return None
            chunk = os.read(fd, chunk_size)
            if not chunk:
                return None
            return self._reader.feed(chunk)
        finally:
            self._read_lock.release()

    def _close_output(self) -> None:
        with self._read_lock:
            if self._output_closed:
                return
            self._output_closed = True
            try:
                self._proc.stdout.close()
            except OSError:
                pass

    def stop(self, timeout: Optional[float] = None) -> EndInfo:
        """Closes stdin and waits for the exit; kills the tool after the timeout.
        Returns (and keeps in ``end``) how it ended. Calling it again is harmless."""
        with self._stop_lock:
            if self.end is None:
                self._stop(self.stop_timeout if timeout is None else timeout)
            return self.end

    def _stop(self, timeout: float) -> None:
        if self._proc is None:
            raise RuntimeError('not started')
        proc = self._proc
        # A tool that already exited on its own was not stopped by the host.
        self._stop_requested = self._stop_requested or proc.poll() is None
        try:
            proc.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        # Unread packets could keep the tool blocked in a write: read them away.
        self._drain(deadline)
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if self._stderr_thread is not None:
            self._stderr_thread.join(timeout=2)
        self._close_output()
        proc.stderr.close()
        rc = proc.returncode
        status, signal = (None, -rc) if rc < 0 else (rc, None)
        with self._lock:
            lines = list(self.stderr_lines)
        reason, detail = end_reason(status, signal, lines, self.kind, self._stop_requested, self._reader_gone)
        self.end = EndInfo(status, signal, reason, detail)
        _live.discard(proc)

    def _drain(self, deadline: float) -> None:
        while not self._output_closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                if self._read_and_parse(65536, left) is None:
                    return
            except (PacketFormatError, OSError):
                return


class AsyncStream:
    """One ``vesk-capture stream`` child for asyncio, beside the threaded Stream.

        async with AsyncStream('display', 0, audio=True, timestamps=True) as s:
            print(await s.wait_ready())
            async for item in s:          # Frame and AudioBlock records
                ...
        print(s.end)

    Takes the same arguments as Stream. Leaving the block (or cancelling the
    task) stops the tool: stdin is closed, and it is killed if it has not
    exited after ``stop_timeout`` seconds.
    """

    stderr_lines: List[str]
    ready: Optional[ReadyInfo]
    end: Optional[EndInfo]

    def __init__(self, kind: str, source_id, max_width: int = 1280, max_height: int = 720, fps: int = 30,
                 audio: bool = False, binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 stop_timeout: float = 2.0, max_payload: int = DEFAULT_MAX_PAYLOAD, timestamps: Optional[bool] = None,
                 audio_selection: Optional[AudioSelection] = None, statistics: Optional[bool] = None):
        _configure(self, kind, source_id, max_width, max_height, fps, audio, binary, env, stop_timeout, timestamps,
                   audio_selection, statistics)
        self._reader = PacketReader(max_payload)
        self._proc: Optional[asyncio.subprocess.Process] = None
        self._ready_event = asyncio.Event()
        self._stderr_task: Optional[asyncio.Task] = None
        self._stop_requested = False
        self._reader_gone = False
        self._media_state: Dict[str, Optional[int]] = {}

    @classmethod
    def for_source(cls, source: SourceItem, **options) -> 'AsyncStream':
        """A stream of a listed source: its kind and id come from the record."""
        return cls(source.kind, source.id, **options)

    @property
    def pid(self) -> Optional[int]:
        return None if self._proc is None else self._proc.pid

    async def start(self) -> 'AsyncStream':
        if self._proc is not None:
            raise RuntimeError('already started')
        try:
            self._proc = await asyncio.create_subprocess_exec(
                self.binary, *self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=self.env)
        except OSError as e:
            raise SpawnError(self.binary, e, self._tried) from e
        self._stderr_task = asyncio.ensure_future(self._read_stderr())
        return self

    async def __aenter__(self) -> 'AsyncStream':
        return await self.start()

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    async def _read_stderr(self) -> None:
        assert self._proc is not None and self._proc.stderr is not None
        async for raw in self._proc.stderr:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            self.stderr_lines.append(line)
            del self.stderr_lines[:-100]
            if line.startswith('READY') and self.ready is None:
                self.ready = parse_ready_line(line)
                self._ready_event.set()
        self._ready_event.set()

    async def wait_ready(self, timeout: float = 10.0) -> ReadyInfo:
        """Waits for READY; StreamEndedError if the tool ends first,
        StreamProtocolError for a bad READY line, TimeoutError otherwise."""
        if self._proc is None:
            raise RuntimeError('not started')
        await asyncio.wait_for(self._ready_event.wait(), timeout)
        if self.ready is None:
            if any(line.startswith('READY') for line in self.stderr_lines):
                await self.stop()
                raise StreamProtocolError('bad READY line')
            raise StreamEndedError(await self.stop())
        return self.ready

    def __aiter__(self) -> AsyncIterator[Union[Frame, AudioBlock, Statistics]]:
        return self.media()

    async def packets(self, chunk_size: int = 65536) -> AsyncIterator[Packet]:
        """The packets, in order, until the tool's stdout ends."""
        if self._proc is None or self._proc.stdout is None:
            raise RuntimeError('not started')
        while True:
            chunk = await self._proc.stdout.read(chunk_size)
            if not chunk:
                return
            try:
                packets = self._reader.feed(chunk)
            except PacketFormatError as e:
                self._reader_gone = True
                for p in e.packets_before:
                    yield p
                await self.stop()
                raise
            for p in packets:
                yield p

    async def media(self, chunk_size: int = 65536) -> AsyncIterator[Union[Frame, AudioBlock, Statistics]]:
        """The frames and audio blocks, in order, each with its timestamp when asked for."""
        async for p in self.packets(chunk_size):
            for item in _media((p,), self._media_state):
                yield item

    async def stop(self, timeout: Optional[float] = None) -> EndInfo:
        """Closes stdin and waits for the exit (reading the rest of the
        output away); kills the tool after the timeout. Returns ``end``."""
        if self.end is not None:
            return self.end
        proc = self._proc
        if proc is None:
            raise RuntimeError('not started')
        self._stop_requested = self._stop_requested or proc.returncode is None
        if proc.stdin is not None and not proc.stdin.is_closing():
            proc.stdin.close()

        async def drain_and_wait() -> None:
            while proc.stdout is not None and await proc.stdout.read(65536):
                pass
            await proc.wait()

        try:
            await asyncio.wait_for(drain_and_wait(), self.stop_timeout if timeout is None else timeout)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
        if self._stderr_task is not None:
            await asyncio.wait([self._stderr_task], timeout=2)
        rc = proc.returncode
        status, signal = (None, -rc) if rc < 0 else (rc, None)
        reason, detail = end_reason(status, signal, list(self.stderr_lines), self.kind, self._stop_requested,
                                    self._reader_gone)
        self.end = EndInfo(status, signal, reason, detail)
        return self.end


# ---------------------------------------------------------------- WAV


class FloatWavWriter:
    """Writes interleaved 32-bit float samples as a WAV file (format tag 3,
    with the fact chunk that non-PCM formats carry). The sizes are filled in
    on close()."""

    def __init__(self, path: str, channels: int = AUDIO_CHANNELS, rate: int = AUDIO_SAMPLE_RATE):
        self.channels = channels
        self.rate = rate
        self.data_bytes = 0
        self._file = open(path, 'wb')
        self._file.write(self._header())

    def _header(self) -> bytes:
        block = 4 * self.channels
        frames = self.data_bytes // block
        fmt = struct.pack('<HHIIHHH', 3, self.channels, self.rate, self.rate * block, block, 32, 0)
        return (b'RIFF' + struct.pack('<I', 4 + (8 + len(fmt)) + 12 + 8 + self.data_bytes) + b'WAVE'
                + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
                + b'fact' + struct.pack('<II', 4, frames)
                + b'data' + struct.pack('<I', self.data_bytes))

    def write(self, samples: bytes) -> None:
        """Appends little-endian float32 samples (whole frames)."""
        if len(samples) % (4 * self.channels):
            raise ValueError('not a whole number of sample frames')
        self._file.write(samples)
        self.data_bytes += len(samples)

    def close(self) -> None:
        if self._file.closed:
            return
        self._file.seek(0)
        self._file.write(self._header())
        self._file.close()

    def __enter__(self) -> 'FloatWavWriter':
        return self

    def __exit__(self, *exc) -> None:
        self.close()
