"""The errors the client raises; every one is a VeskCaptureError."""

from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional

if TYPE_CHECKING:
    from .packets import Packet
    from .stream import EndInfo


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
        self.packets_before: List[Packet] = []


class StreamProtocolError(VeskCaptureError):
    """A line on the tool's stderr breaks the protocol (a bad READY line)."""


class StreamEndedError(VeskCaptureError):
    """The stream ended before its READY line; ``end`` says why."""

    def __init__(self, end: 'EndInfo'):
        super().__init__(f'vesk-capture stream ended before it was ready: {end.reason} {end.detail}'.rstrip())
        self.end = end
