import asyncio
import os
import shutil
import struct
import tempfile
import unittest

from support import octal, packet, process_alive, write_script

import vesk_capture as vc

READY = "printf 'READY 640x360@30 audio=1\\n' >&2\n"


def stamp(micros: int) -> bytes:
    return packet(3, struct.pack('<Q', micros))


AUDIO = struct.pack('<4f', 0.5, -0.5, 0.25, -0.25)
TIMED = stamp(1_000_000) + packet(2, AUDIO) + stamp(1_016_000) + packet(1, b'\xff\xd8\xff\xd9')


class TimestampPackets(unittest.TestCase):
    def test_read_and_paired_with_the_next_packet(self):
        packets = vc.PacketReader().feed(TIMED)
        self.assertEqual([p.kind for p in packets], [3, 2, 3, 1])
        self.assertEqual(vc.timestamp_micros(packets[0].payload), 1_000_000)
        media = list(vc._media(packets, {}))
        self.assertEqual(media, [vc.AudioBlock(AUDIO, 1_000_000), vc.Frame(b'\xff\xd8\xff\xd9', 1_016_000)])
        self.assertEqual(list(media[0].floats()), [0.5, -0.5, 0.25, -0.25])

    def test_a_bad_timestamp_is_a_malformed_stream(self):
        for name, data, message in [
                ('7 bytes', packet(3, b'\0' * 7), 'timestamp payload length 7'),
                ('two in a row', stamp(1) + stamp(2), 'two timestamps in a row')]:
            with self.subTest(name), self.assertRaisesRegex(vc.PacketFormatError, message):
                vc.PacketReader().feed(data)


COUNTS = (998, 12, 18, 1, 40, 55, 3, 27840)


class StatisticsPackets(unittest.TestCase):
    def test_counts_in_their_order_and_no_other_length(self):
        packets = vc.PacketReader().feed(packet(4, struct.pack('<8I', *COUNTS)))
        self.assertEqual([p.kind for p in packets], [4])
        self.assertEqual(vc.statistics_counts(packets[0].payload),
                         vc.Statistics(period_ms=998, frames_sent=12, frames_skipped=18, frames_dropped=1,
                                       audio_blocks_sent=40, audio_blocks_dropped=55, audio_blocks_dropped_ahead=3,
                                       audio_frames_dropped=27840))
        for length in (0, 31, 33):
            with self.subTest(length), self.assertRaisesRegex(vc.PacketFormatError, 'statistics payload length'):
                vc.PacketReader().feed(packet(4, b'\0' * length))


class ExtensionEnvironment(unittest.TestCase):
    def test_options_become_the_tools_variables(self):
        self.assertIsNone(vc.extension_environment(None))
        self.assertEqual(vc.extension_environment({'A': '1'}), {'A': '1'})
        env = vc.extension_environment({'A': '1'}, timestamps=True, audio_selection=('exclude', [41, 42]),
                                       thumbnails=False, thumbnail_size=(640, 360), statistics=True)
        self.assertEqual(env, {'A': '1', 'VESK_CAPTURE_TIMESTAMPS': '1', 'VESK_CAPTURE_STATS': '1',
                               'VESK_CAPTURE_AUDIO': 'exclude:41,42',
                               'VESK_CAPTURE_THUMBNAILS': '0', 'VESK_CAPTURE_THUMBNAIL_SIZE': '640x360'})
        self.assertEqual(vc.extension_environment({}, audio_selection='system')['VESK_CAPTURE_AUDIO'], 'system')

    def test_values_the_tool_would_refuse_or_clamp_are_refused(self):
        for kw in [dict(audio_selection=('exclude', [])), dict(audio_selection=('only', [0])),
                   dict(audio_selection=('some', [1])), dict(audio_selection='all'),
                   dict(thumbnail_size=(641, 360)), dict(thumbnail_size=(16, 360)), dict(thumbnail_size=(640, 2000)),
                   dict(timestamps='yes'), dict(statistics=1)]:
            with self.subTest(kw), self.assertRaises((ValueError, TypeError)):
                vc.extension_environment({}, **kw)


class WithScriptedTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='vesk-py-ext-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.seen = os.path.join(self.dir, 'seen')
        self.tool = write_script(
            self.dir, 'timed', f'echo "$* $VESK_CAPTURE_TIMESTAMPS $VESK_CAPTURE_AUDIO" > {self.seen}\n' + READY +
            f"printf '{octal(TIMED)}'\nexec cat >/dev/null")
        self.window = vc.SourceItem(id=2**64 - 1, kind='window', title='w', app='a', width=800, height=600, thumb='')

    def seen_line(self) -> str:
        with open(self.seen) as f:
            return f.read()

    def test_threaded_stream_of_a_listed_source_with_timestamps(self):
        with vc.Stream.for_source(self.window, audio=True, binary=self.tool, timestamps=True,
                                  audio_selection=('only', [7])) as s:
            s.wait_ready()
            media = []
            for item in s.media():
                media.append(item)
                if len(media) == 2:
                    break
        self.assertEqual(media, [vc.AudioBlock(AUDIO, 1_000_000), vc.Frame(b'\xff\xd8\xff\xd9', 1_016_000)])
        self.assertEqual(s.end.reason, 'stopped-by-host')
        self.assertEqual(self.seen_line(), 'stream window 18446744073709551615 1280 720 30 1 1 only:7\n')

    def test_async_stream(self):
        async def run():
            async with vc.AsyncStream.for_source(self.window, audio=True, binary=self.tool, timestamps=True) as s:
                ready = await s.wait_ready()
                media = []
                async for item in s:
                    media.append(item)
                    if len(media) == 2:
                        break
            return ready, media, s.end
        ready, media, end = asyncio.run(run())
        self.assertEqual(ready, vc.ReadyInfo(640, 360, 30, True))
        self.assertEqual(media, [vc.AudioBlock(AUDIO, 1_000_000), vc.Frame(b'\xff\xd8\xff\xd9', 1_016_000)])
        self.assertEqual(end.reason, 'stopped-by-host')
        self.assertEqual(end.status, 0)

    def test_statistics_come_as_records_timed_when_timestamps_are_on(self):
        data = (stamp(7000) + packet(4, struct.pack('<8I', 1000, 30, 0, 0, 100, 0, 0, 0)) + stamp(7100)
                + packet(1, b'\xff\xd8') + packet(4, struct.pack('<8I', *COUNTS)))
        tool = write_script(self.dir, 'stats', f'echo "$VESK_CAPTURE_STATS" > {self.seen}\n' + READY
                            + f"printf '{octal(data)}'\nexec cat >/dev/null")
        want = [vc.Statistics(1000, 30, 0, 0, 100, 0, 0, 0, timestamp=7000), vc.Frame(b'\xff\xd8', 7100),
                vc.Statistics(*COUNTS)]

        def threaded():
            media = []
            with vc.Stream('display', 0, binary=tool, timestamps=True, statistics=True) as s:
                for item in s.media():
                    media.append(item)
                    if len(media) == len(want):
                        break
            return media

        async def run_async():
            media = []
            async with vc.AsyncStream('display', 0, binary=tool, timestamps=True, statistics=True) as s:
                async for item in s:
                    media.append(item)
                    if len(media) == len(want):
                        break
            return media

        for name, media in [('Stream', threaded), ('AsyncStream', lambda: asyncio.run(run_async()))]:
            with self.subTest(name):
                self.assertEqual(media(), want)
                self.assertEqual(self.seen_line(), '1\n')

    def test_a_timestamp_times_only_the_packet_right_after_it(self):
        # A frame or an audio block after an untimed packet carries no time, never the one used before it.
        data = (stamp(5000) + packet(1, b'\xff\xd8') + packet(1, b'\xff\xd9') + stamp(6000) + packet(2, AUDIO)
                + packet(2, AUDIO))
        tool = write_script(self.dir, 'partly-timed', READY + f"printf '{octal(data)}'\nexec cat >/dev/null")
        want = [vc.Frame(b'\xff\xd8', 5000), vc.Frame(b'\xff\xd9', None), vc.AudioBlock(AUDIO, 6000),
                vc.AudioBlock(AUDIO, None)]

        def threaded():
            media = []
            with vc.Stream('display', 0, binary=tool, timestamps=True) as s:
                for item in s.media():
                    media.append(item)
                    if len(media) == len(want):
                        break
            return media

        async def run_async():
            async with vc.AsyncStream('display', 0, binary=tool, timestamps=True) as s:
                media = []
                async for item in s:
                    media.append(item)
                    if len(media) == len(want):
                        return media
            return media

        for name, media in [('Stream', threaded), ('AsyncStream', lambda: asyncio.run(run_async()))]:
            with self.subTest(name):
                self.assertEqual(media(), want)

    def test_async_stream_yields_the_packets_before_a_malformed_header(self):
        # One chunk: a good frame, then a header of kind 7.
        data = packet(1, b'ok') + struct.pack('<BI', 7, 0)
        tool = write_script(self.dir, 'bad', READY + f"printf '{octal(data)}'\nexec cat >/dev/null")

        async def run():
            got = []
            async with vc.AsyncStream('display', 0, binary=tool) as s:
                with self.assertRaises(vc.PacketFormatError) as e:
                    async for p in s.packets():
                        got.append(p)
            return got, e.exception, s.end
        got, error, end = asyncio.run(asyncio.wait_for(run(), 10))
        self.assertEqual(got, [vc.Packet(1, b'ok')])
        self.assertEqual(error.offset, 7)
        self.assertEqual(end, vc.EndInfo(0, None, 'reader-gone'))

    def test_async_stream_that_fails_before_ready(self):
        tool = write_script(self.dir, 'missing', "echo window_not_found >&2\nexit 4")

        async def run():
            async with vc.AsyncStream('window', 5, binary=tool) as s:
                with self.assertRaises(vc.StreamEndedError) as ctx:
                    await s.wait_ready()
                return ctx.exception.end
        end = asyncio.run(run())
        self.assertEqual((end.status, end.reason, end.detail), (4, 'not-found', 'window'))

    def test_list_options_and_the_async_list(self):
        line = '{"ok":true,"permissionDenied":false,"error":"","sources":[]}'
        tool = write_script(self.dir, 'list',
                            f'echo "$VESK_CAPTURE_THUMBNAILS $VESK_CAPTURE_THUMBNAIL_SIZE" > {self.seen}\n'
                            f"echo '{line}'")
        self.assertTrue(vc.list_sources(binary=tool, thumbnails=False).ok)
        self.assertEqual(self.seen_line(), '0 \n')
        r = asyncio.run(vc.list_sources_async(binary=tool, thumbnail_size=(1280, 720)))
        self.assertEqual(r, vc.ListResponse(True, False, '', []))
        self.assertEqual(self.seen_line(), ' 1280x720\n')

    def test_cancelling_the_async_list_kills_the_tool(self):
        tool = write_script(self.dir, 'slow', f'echo $$ > {self.seen}\nexec sleep 30')

        async def run():
            task = asyncio.ensure_future(vc.list_sources_async(binary=tool))
            while not os.path.exists(self.seen) or not self.seen_line().strip():
                await asyncio.sleep(0.02)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
        asyncio.run(asyncio.wait_for(run(), 5))
        self.assertFalse(process_alive(int(self.seen_line())), 'the tool is killed, not left running')


if __name__ == '__main__':
    unittest.main()
