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
Every name is importable from ``vesk_capture``; the modules hold them by
what they do: ``listing`` (the list and its records), ``packets``,
``stream``, ``async_stream``, ``errors`` and ``wav``.
"""

from __future__ import annotations

from ._child import AudioSelection, THUMBNAIL_LIMITS, default_binary, extension_environment
from .async_stream import AsyncStream
from .errors import (ListError, ListExitError, ListFormatError, ListTimeoutError, PacketFormatError, SpawnError,
                     StreamEndedError, StreamProtocolError, VeskCaptureError)
from .listing import (MAX_SOURCE_ID, ListResponse, SourceItem, SourceKind, list_sources, list_sources_async, parse_list_output,
                      thumbnail_jpeg)
from .packets import (AUDIO_CHANNELS, AUDIO_FRAME_BYTES, AUDIO_SAMPLE_RATE, DEFAULT_MAX_PAYLOAD, HEADER_SIZE,
                      PACKET_AUDIO, PACKET_STATISTICS, PACKET_TIMESTAMP, PACKET_VIDEO, STATISTICS_BYTES,
                      TIMESTAMP_BYTES, AudioBlock, Frame, Packet, PacketKind, PacketReader, Statistics, _media as _media, audio_samples,
                      statistics_counts, timestamp_micros)
from .stream import LIMITS, EndInfo, ReadyInfo, SourceId, Stream, end_reason, parse_ready_line, stream_arguments
from .wav import FloatWavWriter

# The project's version; tools/check-versions.sh keeps it equal to the tool's.
__version__ = '0.1.0'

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
    'PacketKind', 'SourceId', 'SourceKind', '__version__',
    'HEADER_SIZE', 'LIMITS', 'STATISTICS_BYTES', 'THUMBNAIL_LIMITS', 'TIMESTAMP_BYTES', 'audio_samples',
]
