"""``stream`` as a threaded context manager: its argument checks, the READY
line, and how a stream ended."""

from __future__ import annotations

import os
import re
import select
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Dict, Iterator, List, Mapping, Optional, Tuple, Type, TypeVar, Union

from ._child import AudioSelection, _choose_binary, _is_int, _live, extension_environment
from .errors import PacketFormatError, SpawnError, StreamEndedError, StreamProtocolError
from .listing import MAX_SOURCE_ID, SourceItem, SourceKind
from .packets import DEFAULT_MAX_PAYLOAD, AudioBlock, Frame, Packet, PacketReader, Statistics, _media


# What the tool accepts; it would clamp anything else silently, so the
# client refuses such values instead.
LIMITS = {'max_width': (320, 2560), 'max_height': (180, 1440), 'fps': (5, 60)}


_STOPPED_PREFIX = 'vesk-capture stopped: '
_CAPTURE_ERROR_PREFIX = 'capture_error: '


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


def stream_arguments(kind: SourceKind, source_id: SourceId, max_width: int = 1280, max_height: int = 720, fps: int = 30,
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


SourceId = Union[int, str]  # an int, or its decimal digits
_S = TypeVar('_S', bound='_StreamBase')


class _StreamBase:
    """What Stream and AsyncStream take and set up alike before they start
    the tool: one typed signature, so that a type checker refuses a misspelt
    option."""

    kind: SourceKind
    args: List[str]
    env: Optional[Dict[str, str]]
    binary: str
    stop_timeout: float
    stderr_lines: List[str]
    ready: Optional[ReadyInfo]
    end: Optional[EndInfo]

    def __init__(self, kind: SourceKind, source_id: SourceId, max_width: int = 1280, max_height: int = 720,
                 fps: int = 30, audio: bool = False, binary: Optional[str] = None,
                 env: Optional[Mapping[str, str]] = None, stop_timeout: float = 2.0,
                 max_payload: int = DEFAULT_MAX_PAYLOAD, timestamps: Optional[bool] = None,
                 audio_selection: Optional[AudioSelection] = None, statistics: Optional[bool] = None) -> None:
        self.args = stream_arguments(kind, source_id, max_width, max_height, fps, audio)
        self.kind = kind
        self.env = extension_environment(env, timestamps=timestamps, audio_selection=audio_selection,
                                         statistics=statistics)
        self.binary, self._tried = _choose_binary(binary, self.env)
        self.stop_timeout = stop_timeout
        self.stderr_lines = []
        self.ready = None
        self.end = None
        self._reader = PacketReader(max_payload)
        self._stop_requested = False
        self._reader_gone = False
        self._setup()

    def _setup(self) -> None:
        """The state of the subclass's own, set up last in __init__."""

    @classmethod
    def for_source(cls: Type[_S], source: SourceItem, max_width: int = 1280, max_height: int = 720, fps: int = 30,
                   audio: bool = False, binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                   stop_timeout: float = 2.0, max_payload: int = DEFAULT_MAX_PAYLOAD,
                   timestamps: Optional[bool] = None, audio_selection: Optional[AudioSelection] = None,
                   statistics: Optional[bool] = None) -> _S:
        """A stream of a listed source: its kind and id come from the record."""
        return cls(source.kind, source.id, max_width, max_height, fps, audio, binary, env, stop_timeout, max_payload,
                   timestamps, audio_selection, statistics)

    def _end(self, returncode: int, stderr_lines: List[str]) -> EndInfo:
        """Sets ``end`` from the exit status and the last lines of stderr."""
        status, signal = (None, -returncode) if returncode < 0 else (returncode, None)
        reason, detail = end_reason(status, signal, stderr_lines, self.kind, self._stop_requested, self._reader_gone)
        self.end = EndInfo(status, signal, reason, detail)
        return self.end


class Stream(_StreamBase):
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

    def _setup(self) -> None:
        self.protocol_error: Optional[StreamProtocolError] = None
        self._proc: Optional[subprocess.Popen[bytes]] = None
        self._ready_event = threading.Event()
        self._stderr_thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._stop_lock = threading.Lock()
        self._output_closed = False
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

    def __exit__(self, *exc: object) -> None:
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
            assert self._proc is not None and self._proc.stdout is not None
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
            assert self._proc is not None and self._proc.stdout is not None
            try:
                self._proc.stdout.close()
            except OSError:
                pass

    def stop(self, timeout: Optional[float] = None) -> EndInfo:
        """Closes stdin and waits for the exit; kills the tool after the timeout.
        Returns (and keeps in ``end``) how it ended. Calling it again is harmless."""
        with self._stop_lock:
            end = self.end
            if end is None:
                end = self._stop(self.stop_timeout if timeout is None else timeout)
            return end

    def _stop(self, timeout: float) -> EndInfo:
        if self._proc is None:
            raise RuntimeError('not started')
        proc = self._proc
        assert proc.stdin is not None and proc.stderr is not None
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
        with self._lock:
            lines = list(self.stderr_lines)
        end = self._end(proc.wait(), lines)
        _live.discard(proc)
        return end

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
