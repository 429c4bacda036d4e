"""Writing the audio as a 32-bit float WAV file."""

from __future__ import annotations

import struct

from .packets import AUDIO_CHANNELS, AUDIO_SAMPLE_RATE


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

    def __exit__(self, *exc: object) -> None:
        self.close()
