"""The packet stream of ``stream``: its kinds, an incremental parser, and
the frame, audio and statistics records made from it."""

from __future__ import annotations

import array
import struct
import sys
from dataclasses import dataclass
from typing import Dict, Final, Iterable, Iterator, List, Literal, NamedTuple, Optional, Tuple, Union

from .errors import PacketFormatError


# Final, so that a type checker reads each as its Literal kind.
PACKET_VIDEO: Final = 1
PACKET_AUDIO: Final = 2
# Only with timestamps asked for: 8 bytes, the capture time of the next
# packet in microseconds of the monotonic clock (unsigned 64-bit LE).
PACKET_TIMESTAMP: Final = 3
TIMESTAMP_BYTES = 8
# Only with statistics asked for, about once a second: 32 bytes, eight
# unsigned 32-bit LE counts since the last one (see Statistics).
PACKET_STATISTICS: Final = 4
STATISTICS_BYTES = 32
HEADER_SIZE = 5
AUDIO_FRAME_BYTES = 8
AUDIO_SAMPLE_RATE = 48000
AUDIO_CHANNELS = 2
DEFAULT_MAX_PAYLOAD = 64 * 1024 * 1024


# The kinds a packet can have: PACKET_VIDEO, PACKET_AUDIO, PACKET_TIMESTAMP, PACKET_STATISTICS.
PacketKind = Literal[1, 2, 3, 4]


class Packet(NamedTuple):
    """One packet: kind 1 (payload: one JPEG), 2 (payload: float32 LE stereo samples) or, when asked for,
    3 (the next packet's capture time, see timestamp_micros) and 4 (counts, see statistics_counts)."""
    kind: PacketKind
    payload: bytes


def timestamp_micros(payload: bytes) -> int:
    """The monotonic microseconds a timestamp packet's payload carries."""
    if len(payload) != TIMESTAMP_BYTES:
        raise ValueError(f'a timestamp payload has {TIMESTAMP_BYTES} bytes, not {len(payload)}')
    value: int = struct.unpack('<Q', payload)[0]
    return value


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

    def floats(self) -> 'array.array[float]':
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
    (period_ms, frames_sent, frames_skipped, frames_dropped, audio_blocks_sent, audio_blocks_dropped,
     audio_blocks_dropped_ahead, audio_frames_dropped) = struct.unpack('<8I', payload)
    return Statistics(period_ms, frames_sent, frames_skipped, frames_dropped, audio_blocks_sent, audio_blocks_dropped,
                      audio_blocks_dropped_ahead, audio_frames_dropped, timestamp)


def _media(packets: Iterable[Packet],
           state: Dict[str, Optional[int]]) -> Iterator[Union[Frame, AudioBlock, Statistics]]:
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


def audio_samples(payload: bytes) -> 'array.array[float]':
    """An audio payload as an array of floats (left, right, left, ...)."""
    samples = array.array('f')
    samples.frombytes(payload)
    if sys.byteorder != 'little':
        samples.byteswap()
    return samples
