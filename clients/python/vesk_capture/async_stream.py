"""``stream`` for asyncio: AsyncStream, with Stream's arguments."""

from __future__ import annotations

import asyncio
import subprocess
from typing import Any, AsyncIterator, Dict, Optional, Union

from .errors import PacketFormatError, SpawnError, StreamEndedError, StreamProtocolError
from .packets import AudioBlock, Frame, Packet, Statistics, _media
from .stream import EndInfo, ReadyInfo, _StreamBase, parse_ready_line


class AsyncStream(_StreamBase):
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

    def _setup(self) -> None:
        self._proc: Optional[asyncio.subprocess.Process] = None
        self._ready_event = asyncio.Event()
        self._stderr_task: Optional['asyncio.Task[Any]'] = None
        self._media_state: Dict[str, Optional[int]] = {}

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

    async def __aexit__(self, *exc: object) -> None:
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
        if self._proc is None:
            raise RuntimeError('not started')
        proc: asyncio.subprocess.Process = self._proc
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
        return self._end(await proc.wait(), list(self.stderr_lines))
