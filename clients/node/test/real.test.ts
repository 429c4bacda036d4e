import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { EndInfo, listSources, ReadyInfo, startStream, StatsEvent, StreamEndedError, thumbnailJpeg } from '../src/index';
import { captureBinary, Desktop, hasCommand, jpegSize, startDesktop, testWindowBinary } from './helpers';

// The real tool on a private X server (with a window manager, an animated
// test window and, where PulseAudio is installed, a private audio server).
const windowTitle = 'Client test — ✓';
let desktop: Desktop;

before(async () => {
  assert.ok(fs.existsSync(captureBinary), `no vesk-capture at ${captureBinary} (build it, or set VESK_CAPTURE_BIN)`);
  assert.ok(fs.existsSync(testWindowBinary), `no vesk-test-window at ${testWindowBinary} (set VESK_TEST_WINDOW_BIN)`);
  desktop = await startDesktop({ size: '640x360', windows: [windowTitle], audio: hasCommand('pulseaudio') });
});
after(async () => {
  await desktop?.stop();
});

const binary = captureBinary;

describe('the real vesk-capture', () => {
  test('listSources: the display and the test window', async () => {
    const r = await listSources({ binary, env: desktop.env });
    assert.equal(r.ok, true, JSON.stringify({ ...r, sources: undefined }));
    if (!r.ok) return;
    const displays = r.sources.filter((s) => s.kind === 'display');
    assert.equal(displays.length, 1);
    assert.equal(displays[0].title, 'Display 1');
    assert.deepEqual([displays[0].width, displays[0].height], [640, 360]);
    assert.match(displays[0].id, /^[0-9]+$/);
    const thumb = thumbnailJpeg(displays[0]);
    assert.ok(thumb !== null);
    assert.deepEqual(jpegSize(thumb), { width: 320, height: 180 });
    const win = r.sources.find((s) => s.kind === 'window' && s.id === desktop.windows[0]);
    assert.ok(win, `window ${desktop.windows[0]} in ${JSON.stringify(r.sources.map((s) => [s.id, s.title]))}`);
    assert.equal(win.title, windowTitle);
    assert.deepEqual([win.width, win.height], [300, 200]);
  });

  test('listSources: a refused X connection is a failure answer, not an exception', async () => {
    const r = await listSources({ binary, env: { ...desktop.env, XAUTHORITY: '/dev/null' } });
    assert.equal(r.ok, false);
    assert.equal(r.permissionDenied, true);
    assert.match(r.error, /refused/);
    assert.deepEqual(r.sources, []);
  });

  test('startStream of the display: READY, JPEG frames of that size, then stop() ends it cleanly', { timeout: 30000 }, async () => {
    const h = startStream({ kind: 'display', id: 0, maxWidth: 320, maxHeight: 180, fps: 20, binary, env: desktop.env });
    const frames: Buffer[] = [];
    const ends: EndInfo[] = [];
    let readyAt = -1;
    h.on('ready', () => (readyAt = frames.length));
    h.on('frame', (f) => frames.push(f));
    h.on('end', (e) => ends.push(e));
    const ready: ReadyInfo = await h.whenReady();
    assert.deepEqual(ready, { width: 320, height: 180, fps: 20, audio: false });
    assert.ok(readyAt >= 0);
    const deadline = Date.now() + 10000;
    while (frames.length < 5 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(frames.length >= 5, `${frames.length} frames (the test window animates, so frames keep coming)`);
    for (const f of frames) {
      assert.deepEqual(jpegSize(f), { width: 320, height: 180 });
      assert.equal(f.readUInt16BE(f.length - 2), 0xffd9);
    }
    const end = await h.stop();
    assert.deepEqual(end, { status: 0, signal: null, reason: { type: 'stopped-by-host' } });
    assert.deepEqual(ends, [end]);
    assert.ok(h.stderrLines.includes('READY 320x180@20 audio=0'));
  });

  test('startStream of the test window through frames()', { timeout: 30000 }, async () => {
    const h = startStream({ kind: 'window', id: BigInt(desktop.windows[0]), maxWidth: 320, maxHeight: 180, fps: 30, binary, env: desktop.env });
    const ready = await h.whenReady();
    // 300x200 captured at twice its size, fitted into 320x180, keeps the aspect ratio with even sides.
    assert.deepEqual(ready, { width: 270, height: 180, fps: 30, audio: false });
    let n = 0;
    for await (const frame of h.frames()) {
      assert.deepEqual(jpegSize(frame), { width: 270, height: 180 });
      if (++n === 3) break;
    }
    const end = await h.stop();
    assert.equal(end.reason.type, 'stopped-by-host');
    assert.equal(end.status, 0);
  });

  test('statistics: about once a second, timed, counting the frames that came', { timeout: 30000 }, async () => {
    const h = startStream({
      kind: 'window', id: BigInt(desktop.windows[0]), maxWidth: 320, maxHeight: 180, fps: 30, binary, env: desktop.env,
      statistics: true, timestamps: true,
    });
    let frames = 0;
    const seen: { stats: StatsEvent; framesBefore: number }[] = [];
    h.on('frame', () => frames++);
    h.on('stats', (stats) => seen.push({ stats, framesBefore: frames }));
    await h.whenReady();
    const deadline = Date.now() + 10000;
    while (seen.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    await h.stop();
    assert.ok(seen.length >= 2, `${seen.length} statistics packets`);
    let sent = 0;
    for (const { stats, framesBefore } of seen) {
      assert.ok(stats.periodMs >= 500 && stats.periodMs <= 2500, `period ${stats.periodMs} ms`);
      assert.equal(typeof stats.timestamp, 'number');
      assert.equal(stats.audioBlocksSent, 0, 'a stream without audio');
      sent += stats.framesSent;
      assert.ok(sent <= framesBefore + 2 && sent + 2 >= framesBefore, `${sent} sent, ${framesBefore} arrived`);
    }
    assert.ok(sent >= 5, `${sent} frames of an animated window in two seconds`);
  });

  test('a window that does not exist: not-found', async () => {
    const h = startStream({ kind: 'window', id: '4294967296', binary, env: desktop.env });
    await assert.rejects(h.whenReady(), StreamEndedError);
    assert.deepEqual(h.ended, { status: 4, signal: null, reason: { type: 'not-found', what: 'window' } });
  });

  test('no X server: capture-error with the description', async () => {
    const end = await startStream({ kind: 'display', id: 0, binary, env: { ...desktop.env, DISPLAY: ':31999' } }).whenEnded();
    assert.equal(end.status, 5);
    assert.equal(end.reason.type, 'capture-error');
    assert.ok(end.reason.type === 'capture-error' && /:31999/.test(end.reason.description), JSON.stringify(end));
  });

  test('stream audio: interleaved stereo floats of the tone', { timeout: 30000 }, async (t) => {
    if (!desktop.audio) {
      t.skip('pulseaudio is not installed');
      return;
    }
    const h = startStream({ kind: 'display', id: 0, maxWidth: 320, maxHeight: 180, fps: 5, audio: true, binary, env: desktop.env });
    const blocks: Float32Array[] = [];
    h.on('audio', (s) => blocks.push(s));
    assert.equal((await h.whenReady()).audio, true);
    const deadline = Date.now() + 15000;
    const total = (): number => blocks.reduce((a, b) => a + b.length, 0);
    while (total() < 48000 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const end = await h.stop();
    assert.equal(end.reason.type, 'stopped-by-host');
    assert.ok(total() >= 48000, `${total()} samples`);
    for (const b of blocks) assert.equal(b.length % 2, 0, 'whole stereo frames');
    // The last half second: the tone at amplitude 0.3 on both channels.
    const all = new Float32Array(total());
    let at = 0;
    for (const b of blocks) {
      all.set(b, at);
      at += b.length;
    }
    const tail = all.subarray(all.length - 48000);
    let sum = 0;
    for (let i = 0; i < tail.length; i += 2) {
      assert.equal(tail[i], tail[i + 1]);
      sum += tail[i] * tail[i];
    }
    const rms = Math.sqrt(sum / (tail.length / 2));
    assert.ok(Math.abs(rms - 0.3 / Math.SQRT2) < 0.03, `rms ${rms}`);
  });
});
