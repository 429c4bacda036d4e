import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, test } from 'node:test';
import {
  AudioBlock,
  extensionEnvironment,
  Frame,
  InvalidOptionError,
  listSources,
  PacketFormatError,
  PacketParser,
  SourceItem,
  startStream,
  statisticsCounts,
  timestampMicros,
} from '../src/index';
import { tempDir, waitFor, writeScript } from './helpers';

const dir = tempDir('vesk-client-extensions');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const bytes = (b: number[]): string => b.map((x) => `\\${x.toString(8).padStart(3, '0')}`).join('');
const le64 = (v: bigint): number[] => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(v);
  return [...b];
};

describe('timestamp packets', () => {
  test('each is 8 bytes of microseconds and comes before a frame or an audio block', () => {
    const p = new PacketParser();
    const stream = Buffer.from([3, 8, 0, 0, 0, ...le64(1234567890123n), 1, 2, 0, 0, 0, 0xff, 0xd8]);
    const packets = p.push(stream);
    assert.deepEqual(
      packets.map((x) => x.kind),
      [3, 1],
    );
    assert.equal(timestampMicros(packets[0].payload), 1234567890123);
  });
  test('a timestamp of another length, or two in a row, is a malformed stream', () => {
    const cases: [string, number[], RegExp][] = [
      ['7 bytes', [3, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], /timestamp payload length 7/],
      ['two in a row', [3, 8, 0, 0, 0, ...le64(1n), 3, 8, 0, 0, 0, ...le64(2n)], /two timestamps in a row/],
    ];
    for (const [name, stream, message] of cases) {
      assert.throws(() => new PacketParser().push(Buffer.from(stream)), (e: unknown) => {
        assert.ok(e instanceof PacketFormatError, name);
        assert.match((e as Error).message, message, name);
        return true;
      });
    }
  });
});

const le32s = (values: number[]): number[] => {
  const b = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => b.writeUInt32LE(v, i * 4));
  return [...b];
};

describe('statistics packets', () => {
  test('32 bytes of counts in their order; another length is a malformed stream', () => {
    const counts = [1003, 30, 5, 1, 100, 7, 2, 4321];
    const packets = new PacketParser().push(Buffer.from([4, 32, 0, 0, 0, ...le32s(counts)]));
    assert.deepEqual(packets.map((p) => p.kind), [4]);
    assert.deepEqual(statisticsCounts(packets[0].payload), {
      periodMs: 1003,
      framesSent: 30,
      framesSkipped: 5,
      framesDropped: 1,
      audioBlocksSent: 100,
      audioBlocksDropped: 7,
      audioBlocksDroppedAhead: 2,
      audioFramesDropped: 4321,
    });
    assert.equal(statisticsCounts(Buffer.from(le32s([0, 0, 0, 0, 0, 0, 0, 0xffffffff]))).audioFramesDropped, 0xffffffff);
    for (const length of [0, 31, 33]) {
      assert.throws(
        () => new PacketParser().push(Buffer.from([4, length, 0, 0, 0, ...new Array(length).fill(0)])),
        (e: unknown) => e instanceof PacketFormatError && /statistics payload length/.test(e.message),
        `length ${length}`,
      );
    }
  });
});

describe('extension options', () => {
  test('become the tool variables; left out, the environment stays as it is', () => {
    const base = { PATH: '/usr/bin', VESK_CAPTURE_AUDIO: 'only:9' };
    assert.deepEqual(extensionEnvironment(base, {}), base);
    assert.deepEqual(
      extensionEnvironment(base, {
        timestamps: true,
        statistics: true,
        audioSelection: { exclude: [41, 42] },
        thumbnails: false,
        thumbnailSize: { width: 640, height: 360 },
      }),
      {
        PATH: '/usr/bin',
        VESK_CAPTURE_AUDIO: 'exclude:41,42',
        VESK_CAPTURE_TIMESTAMPS: '1',
        VESK_CAPTURE_STATS: '1',
        VESK_CAPTURE_THUMBNAILS: '0',
        VESK_CAPTURE_THUMBNAIL_SIZE: '640x360',
      },
    );
    assert.equal(extensionEnvironment({}, { audioSelection: 'system' }).VESK_CAPTURE_AUDIO, 'system');
    assert.equal(extensionEnvironment({}, { audioSelection: { only: [7] } }).VESK_CAPTURE_AUDIO, 'only:7');
  });
  test('values the tool would refuse or clamp are refused here', () => {
    const bad: [string, object][] = [
      ['no pids', { audioSelection: { exclude: [] } }],
      ['pid 0', { audioSelection: { only: [0] } }],
      ['pid beyond 2^31-1', { audioSelection: { only: [2147483648] } }],
      ['both', { audioSelection: { only: [1], exclude: [2] } }],
      ['a word', { audioSelection: 'all' }],
      ['odd width', { thumbnailSize: { width: 641, height: 360 } }],
      ['too small', { thumbnailSize: { width: 16, height: 360 } }],
      ['too large', { thumbnailSize: { width: 640, height: 2000 } }],
      ['timestamps as text', { timestamps: 'yes' }],
      ['statistics as a number', { statistics: 1 }],
    ];
    for (const [name, options] of bad) assert.throws(() => extensionEnvironment({}, options), InvalidOptionError, name);
  });
});

describe('streams with extensions against a scripted stand-in', () => {
  test('startStream(listed source): kind and id from it, timestamps on frames and audio blocks', async () => {
    const audio = Buffer.alloc(16);
    [0.5, -0.5, 0.25, -0.25].forEach((v, i) => audio.writeFloatLE(v, i * 4));
    const stream = [
      ...[3, 8, 0, 0, 0, ...le64(1000000n)],
      ...[2, 16, 0, 0, 0, ...audio],
      ...[3, 8, 0, 0, 0, ...le64(1016000n)],
      ...[1, 4, 0, 0, 0, 0xff, 0xd8, 0xff, 0xd9],
    ];
    const seen = path.join(dir, 'seen-args');
    const binary = writeScript(
      dir,
      'timed',
      `echo "$* $VESK_CAPTURE_TIMESTAMPS $VESK_CAPTURE_AUDIO" > ${seen}\n` +
        `printf 'READY 640x360@30 audio=1\\n' >&2\nprintf '${bytes(stream)}'\nexec cat >/dev/null`,
    );
    const window: SourceItem = { id: '18446744073709551615', kind: 'window', title: 'w', app: 'a', width: 800, height: 600, thumb: '' };
    const h = startStream(window, { binary, audio: true, timestamps: true, audioSelection: { exclude: [4242] } });
    const frames: Frame[] = [];
    const blocks: AudioBlock[] = [];
    const blockIterator = h.audioBlocks();
    h.on('frame', (f) => frames.push(f));
    await waitFor('a frame', () => frames.length === 1);
    const first = await blockIterator.next();
    assert.equal(first.done, false);
    blocks.push(first.value as AudioBlock);
    assert.deepEqual([...blocks[0]], [0.5, -0.5, 0.25, -0.25]);
    assert.equal(blocks[0].timestamp, 1000000);
    assert.equal(frames[0].timestamp, 1016000);
    assert.deepEqual([...frames[0]], [0xff, 0xd8, 0xff, 0xd9]);
    await h[Symbol.asyncDispose]();
    assert.equal(h.ended?.reason.type, 'stopped-by-host');
    assert.equal(fs.readFileSync(seen, 'utf8'), 'stream window 18446744073709551615 1280 720 30 1 1 exclude:4242\n');
    assert.equal((await blockIterator.next()).done, true, 'the iterator ends with the stream');
  });

  test('without timestamps asked for, frames carry none', async () => {
    const binary = writeScript(
      dir,
      'untimed',
      `printf 'READY 320x180@30 audio=0\\n' >&2\nprintf '${bytes([1, 2, 0, 0, 0, 0xff, 0xd8])}'\nexec cat >/dev/null`,
    );
    const h = startStream({ kind: 'display', id: 0, binary });
    const it = h.frames();
    const frame = (await it.next()).value as Frame;
    assert.equal(frame.timestamp, undefined);
    await h.stop();
  });

  test('statistics: a stats event per packet, timed when timestamps are on, the variable set for the tool', async () => {
    const seen = path.join(dir, 'seen-stats');
    const stream = [
      ...[3, 8, 0, 0, 0, ...le64(7000n)],
      ...[4, 32, 0, 0, 0, ...le32s([1000, 30, 0, 0, 100, 0, 0, 0])],
      ...[3, 8, 0, 0, 0, ...le64(7100n)],
      ...[1, 2, 0, 0, 0, 0xff, 0xd8],
      ...[4, 32, 0, 0, 0, ...le32s([998, 12, 18, 1, 40, 55, 3, 27840])],
    ];
    const binary = writeScript(
      dir,
      'stats',
      `echo "$VESK_CAPTURE_STATS" > ${seen}\nprintf 'READY 320x180@30 audio=1\\n' >&2\nprintf '${bytes(stream)}'\nexit 0`,
    );
    const h = startStream({ kind: 'display', id: 0, binary, statistics: true, timestamps: true });
    const events: unknown[] = [];
    h.on('stats', (s) => events.push(s));
    h.on('frame', (f) => events.push(['frame', f.timestamp]));
    await h.whenEnded();
    assert.equal(fs.readFileSync(seen, 'utf8'), '1\n');
    const first = {
      periodMs: 1000, framesSent: 30, framesSkipped: 0, framesDropped: 0,
      audioBlocksSent: 100, audioBlocksDropped: 0, audioBlocksDroppedAhead: 0, audioFramesDropped: 0, timestamp: 7000,
    };
    const second = {
      periodMs: 998, framesSent: 12, framesSkipped: 18, framesDropped: 1,
      audioBlocksSent: 40, audioBlocksDropped: 55, audioBlocksDroppedAhead: 3, audioFramesDropped: 27840,
    };
    assert.deepEqual(events, [first, ['frame', 7100], second]);
    assert.deepEqual(h.statistics, second);
  });

  test('a timestamp times only the packet right after it', async () => {
    // A frame and an audio block that follow an untimed packet carry no time, never the one used before.
    const stream = [
      ...[3, 8, 0, 0, 0, ...le64(5000n)],
      ...[1, 2, 0, 0, 0, 0xff, 0xd8],
      ...[1, 2, 0, 0, 0, 0xff, 0xd9],
      ...[3, 8, 0, 0, 0, ...le64(6000n)],
      ...[2, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
      ...[2, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    ];
    const binary = writeScript(dir, 'partly-timed', `printf '${bytes(stream)}'\nexit 0`);
    const h = startStream({ kind: 'display', id: 0, binary, timestamps: true });
    const times: [string, number | undefined][] = [];
    h.on('frame', (f) => times.push(['frame', f.timestamp]));
    h.on('audio', (a) => times.push(['audio', a.timestamp]));
    await h.whenEnded();
    assert.deepEqual(times, [
      ['frame', 5000],
      ['frame', undefined],
      ['audio', 6000],
      ['audio', undefined],
    ]);
  });

  test('an AbortSignal stops the stream; an aborted one starts nothing', async () => {
    const binary = writeScript(dir, 'abortable', `printf 'READY 320x180@30 audio=0\\n' >&2\nexec cat >/dev/null`);
    const controller = new AbortController();
    const h = startStream({ kind: 'display', id: 0, binary, signal: controller.signal });
    await h.whenReady();
    controller.abort();
    const end = await h.whenEnded();
    assert.deepEqual(end, { status: 0, signal: null, reason: { type: 'stopped-by-host' } });
    assert.throws(() => startStream({ kind: 'display', id: 0, binary, signal: AbortSignal.abort() }), { name: 'AbortError' });
  });

  test('a long-lived AbortSignal keeps no listener of a stream that has ended', async () => {
    // One signal for a whole session: every stream it ever served must not stay reachable from it.
    const controller = new AbortController();
    const ended = writeScript(dir, 'ends-alone', `printf 'READY 320x180@30 audio=0\\n' >&2\nexit 0`);
    const first = startStream({ kind: 'display', id: 0, binary: ended, signal: controller.signal });
    assert.equal(getEventListeners(controller.signal, 'abort').length, 1, 'the running stream listens');
    await first.whenEnded();
    await new Promise((r) => setImmediate(r));
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0, 'a stream that ended by itself');
    const stopped = writeScript(dir, 'stops', `printf 'READY 320x180@30 audio=0\\n' >&2\nexec cat >/dev/null`);
    const second = startStream({ kind: 'display', id: 0, binary: stopped, signal: controller.signal });
    await second.whenReady();
    await second.stop();
    await new Promise((r) => setImmediate(r));
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0, 'a stream the host stopped');
    assert.equal(controller.signal.aborted, false);
  });
});

describe('listSources with extensions against a scripted stand-in', () => {
  const line = '{"ok":true,"permissionDenied":false,"error":"","sources":[]}';
  test('the options reach the tool as its variables', async () => {
    const seen = path.join(dir, 'seen-list');
    const binary = writeScript(
      dir,
      'list-env',
      `echo "$VESK_CAPTURE_THUMBNAILS $VESK_CAPTURE_THUMBNAIL_SIZE" > ${seen}\necho '${line}'`,
    );
    const r = await listSources({ binary, thumbnails: false, thumbnailSize: { width: 1280, height: 720 } });
    assert.equal(r.ok, true);
    assert.equal(fs.readFileSync(seen, 'utf8'), '0 1280x720\n');
  });
  test('an AbortSignal kills the tool and rejects with its reason', async () => {
    const binary = writeScript(dir, 'list-slow', `exec sleep 30`);
    const controller = new AbortController();
    const pending = listSources({ binary, signal: controller.signal });
    setTimeout(() => controller.abort(), 50);
    const t0 = Date.now();
    await assert.rejects(pending, { name: 'AbortError' });
    assert.ok(Date.now() - t0 < 5000);
    await assert.rejects(listSources({ binary, signal: AbortSignal.abort() }), { name: 'AbortError' });
  });
});
