// The server with the real client library and a stand-in capture tool.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createDemoServer } from '../lib/app.mjs';
import { maskedFrame, connect, connectRaw, OP_PING, OP_TEXT } from './helpers/ws-client.mjs';
import { childrenOf, pidAlive, waitUntil } from './helpers/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE = path.join(here, 'fixtures', 'fake-capture.mjs');
fs.chmodSync(FAKE, 0o755);

async function startDemo(t, { env = {}, session, heartbeatMs } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-demo-server-'));
  const logFile = path.join(dir, 'runs.jsonl');
  const lines = [];
  const demo = await createDemoServer({
    port: 0,
    binary: FAKE,
    env: { ...process.env, FAKE_CAPTURE_LOG: logFile, ...env },
    log: (line) => lines.push(line),
    session,
    heartbeatMs,
  });
  t.after(async () => {
    await demo.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const runs = () =>
    fs.existsSync(logFile)
      ? fs
          .readFileSync(logFile, 'utf8')
          .trim()
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];
  const streams = () => runs().filter((r) => r.args[0] === 'stream');
  return { demo, runs, streams, lines };
}

function getJSON(port, target) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(body) }));
      })
      .on('error', reject);
  });
}

const START = { type: 'start', kind: 'window', id: '1', maxWidth: 640, maxHeight: 360, fps: 30, audio: true };

test('the source list reaches the page with exact 64-bit ids as text', async (t) => {
  const { demo, runs } = await startDemo(t);
  const r = await getJSON(demo.port, '/api/sources');
  assert.equal(r.status, 200);
  assert.equal(r.json.ok, true);
  assert.deepEqual(
    r.json.sources.map((s) => [s.kind, s.id, s.title]),
    [
      ['display', '7', 'Display 1'],
      ['window', '18446744073709551615', 'Fake <b>window</b>'],
    ],
  );
  assert.equal(r.json.sources[0].thumb, 'data:image/jpeg;base64,/9j/2Q==');
  assert.deepEqual(runs().map((x) => x.args), [['list']]);
});

test('bad start requests are answered with an error and never run the tool', async (t) => {
  const { demo, streams } = await startDemo(t);
  const ws = await connect(demo.port);
  const bad = [
    { ...START, kind: 'Window' },
    { ...START, kind: 'screen' },
    { ...START, id: '-1' },
    { ...START, id: '18446744073709551616' },
    { ...START, id: '1; rm -rf /' },
    { ...START, id: '$(id)' },
    { ...START, id: '0x10' },
    { ...START, id: 1.5 },
    { ...START, fps: 1000 },
    { ...START, audio: 'yes' },
    { ...START, excludePageAudio: 1 },
  ];
  for (const [i, msg] of bad.entries()) {
    ws.send(msg);
    await ws.waitFor((m) => m.filter((x) => x.json?.type === 'error').length === i + 1, { what: `error ${i}` });
  }
  ws.send({ type: 'nonsense' });
  ws.sendRaw(maskedFrame(0x1, 'not json'));
  await ws.waitFor((m) => m.filter((x) => x.json?.type === 'error').length === bad.length + 2, { what: 'errors' });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(streams(), []);
  // The same connection still works, so the check above was not vacuous.
  ws.send({ ...START, id: '18446744073709551615' });
  await ws.waitForJSON('ready');
  assert.deepEqual(streams().map((s) => s.args), [['stream', 'window', '18446744073709551615', '640', '360', '30', '1']]);
  ws.close();
});

test('frames and audio arrive framed for the page; closing the page ends the tool', async (t) => {
  const { demo, streams, lines } = await startDemo(t);
  const ws = await connect(demo.port);
  ws.send(START);
  const ready = await ws.waitForJSON('ready');
  assert.deepEqual(ready, { type: 'ready', width: 640, height: 360, fps: 30, audio: true });
  // Acknowledge frames as they come, like the page does.
  let acked = 0;
  await ws.waitFor(
    (m) => {
      const frames = m.filter((x) => x.binary && x.binary[0] === 1);
      for (; acked < frames.length; acked++) {
        const f = frames[acked].binary;
        ws.send({ type: 'ack', stream: f[1], seq: f.readUInt32LE(4) });
      }
      return frames.length >= 10 && m.some((x) => x.binary && x.binary[0] === 2);
    },
    { what: 'frames and audio' },
  );
  const frames = ws.frames();
  frames.forEach((f, i) => {
    assert.equal(f.binary.readUInt32LE(4), i + 1, 'sequence numbers count up from 1');
    assert.equal(f.binary[12], 0xff);
    assert.equal(f.binary[13], 0xd8);
    assert.equal(f.binary.length, 12 + 2000);
  });
  const audio = ws.messages.find((x) => x.binary && x.binary[0] === 2).binary;
  assert.equal((audio.length - 4) % 8, 0);
  const samples = new Float32Array(audio.buffer.slice(audio.byteOffset + 4, audio.byteOffset + audio.length));
  assert.ok(samples.some((v) => Math.abs(v) > 0.1), 'the tone is in the samples');

  const [{ pid }] = streams();
  assert.ok(pidAlive(pid));
  assert.deepEqual(childrenOf(process.pid, 'fake-capture.mjs'), [pid]);
  ws.close();
  await waitUntil(() => !pidAlive(pid), { what: 'the tool to exit' });
  await waitUntil(() => lines.some((l) => l.startsWith('stream ended')), { what: 'the end to be logged' });
  assert.deepEqual(childrenOf(process.pid, 'fake-capture.mjs'), []);
});

test('a dropped connection (no close handshake) ends the tool too', async (t) => {
  const { demo, streams } = await startDemo(t);
  const ws = await connect(demo.port);
  ws.send(START);
  await ws.waitForJSON('ready');
  const [{ pid }] = streams();
  ws.destroy();
  await waitUntil(() => !pidAlive(pid), { what: 'the tool to exit' });
});

test('a connection that is only half closed (FIN, no close frame) ends the tool', async (t) => {
  const { demo, streams } = await startDemo(t);
  const ws = await connect(demo.port);
  ws.send(START);
  await ws.waitForJSON('ready');
  const [{ pid }] = streams();
  ws.halfClose();
  await waitUntil(() => !pidAlive(pid), { what: 'the tool to exit' });
  await waitUntil(() => demo.sessions.size === 0, { what: 'the session to go' });
});

test('a page that stops answering pings is dropped and its capture ended', async (t) => {
  const { demo, streams } = await startDemo(t, { heartbeatMs: 100 });
  const alive = await connect(demo.port);
  const frozen = await connect(demo.port);
  frozen.send(START);
  await frozen.waitForJSON('ready');
  const [{ pid }] = streams();
  frozen.answerPings = false;
  await waitUntil(() => !pidAlive(pid), { what: 'the tool to exit' });
  assert.ok(frozen.pings >= 1);
  // A page that answers stays connected through many pings.
  await waitUntil(() => alive.pings >= 3, { what: 'three pings' });
  assert.equal(alive.closed, null);
  await waitUntil(() => demo.sessions.size === 1, { what: 'the frozen session to go' });
  alive.close();
});

test('one connection runs at most one capture: a new start replaces the old one', async (t) => {
  const { demo, streams } = await startDemo(t);
  const ws = await connect(demo.port);
  ws.send(START);
  await ws.waitForJSON('ready');
  // Three more in quick succession, without waiting for any of them.
  ws.send({ ...START, id: '2' });
  ws.send({ ...START, id: '3' });
  ws.send({ ...START, id: '4' });
  await waitUntil(() => streams().length === 4, { what: 'four runs' });
  const pids = streams().map((s) => s.pid);
  await waitUntil(() => pids.filter(pidAlive).length === 1 && pidAlive(pids[3]), { what: 'only the last to run' });
  // Each later run started only after the one before had exited.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(pids.filter(pidAlive), [pids[3]]);
  assert.deepEqual(childrenOf(process.pid, 'fake-capture.mjs'), [pids[3]]);
  ws.send({ type: 'stop' });
  await ws.waitForJSON('stopped');
  await waitUntil(() => !pidAlive(pids[3]), { what: 'stop' });
});

test('a page that does not keep up gets fewer frames, counted as dropped', async (t) => {
  const { demo } = await startDemo(t, { env: { FAKE_FRAME_MS: '5' } });
  const ws = await connect(demo.port);
  ws.send({ ...START, audio: false });
  await ws.waitForJSON('ready');
  // No acknowledgements at all: only the two frames in flight may go out.
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(ws.frames().length, 2);
  const [session] = demo.sessions;
  const before = session.stats();
  assert.equal(before.sent, 2);
  assert.ok(before.dropped >= 50, `dropped ${before.dropped}`);
  assert.equal(before.framesIn, before.sent + before.dropped + 1, 'every frame is sent, dropped or waiting');
  // The newest frame is waiting: acknowledging lets it (and newer ones) through.
  ws.send({ type: 'ack', stream: ws.frames()[1].binary[1], seq: 2 });
  await ws.waitFor((m) => m.filter((x) => x.binary).length >= 3, { what: 'a third frame' });
  const third = ws.frames()[2].binary;
  assert.equal(third.readUInt32LE(4), 3);
  assert.ok(third.readUInt32LE(8) >= before.dropped, 'the frame header carries the dropped count');
  ws.close();
});

test('a page that stops reading never makes the server buffer without bound', async (t) => {
  const frameBytes = 64 * 1024;
  const maxBufferedVideo = 256 * 1024;
  const { demo } = await startDemo(t, {
    env: { FAKE_FRAME_MS: '2', FAKE_FRAME_BYTES: String(frameBytes) },
    // No acknowledgement window: only the socket's buffer limit holds frames back.
    session: { maxInFlight: Number.MAX_SAFE_INTEGER, maxBufferedVideo },
  });
  const ws = await connect(demo.port);
  ws.send({ ...START, audio: false });
  await ws.waitForJSON('ready');
  ws.pauseReading();
  const [session] = demo.sessions;
  let highest = 0;
  const deadline = Date.now() + 2500;
  while (Date.now() < deadline) {
    highest = Math.max(highest, session.stats().buffered);
    await new Promise((r) => setTimeout(r, 10));
  }
  const s = session.stats();
  assert.ok(s.dropped > 100, `dropped ${s.dropped} of ${s.framesIn}`);
  assert.ok(highest >= maxBufferedVideo, `the limit was reached (${highest})`);
  assert.ok(highest < maxBufferedVideo + 2 * (frameBytes + 64), `buffered at most ${highest} bytes`);
  ws.destroy();
});

// A page that sends but never reads: pings (each answered with a pong) or
// text that is no command (each answered with an error). The flood is bounded
// in count and time and stays on the loopback connection.
const FLOODS = [
  { what: 'pings', frame: maskedFrame(OP_PING, Buffer.alloc(32, 0x61)) },
  { what: 'malformed commands', frame: maskedFrame(OP_TEXT, 'x') },
];
for (const { what, frame } of FLOODS) {
  test(`a page that sends ${what} and never reads is closed (1008) before the answers pile up`, async (t) => {
    const { demo, lines } = await startDemo(t);
    const ws = await connect(demo.port);
    ws.pauseReading();
    const [session] = demo.sessions;
    const batch = Buffer.concat(Array(1000).fill(frame));
    const overrun = () => lines.some((l) => l.includes('closing its connection (1008)'));
    // Far more answers than the kernel's socket buffers hold (a few MB).
    const maxBatches = 600;
    let batches = 0;
    let highest = 0;
    const deadline = Date.now() + 20000;
    while (batches < maxBatches && Date.now() < deadline && !overrun()) {
      // Our own side waits while it is backed up, as a sender should.
      if (ws.socket.writableLength < 1 << 20) {
        ws.sendRaw(batch);
        batches++;
      }
      await new Promise((r) => setImmediate(r));
      highest = Math.max(highest, session.ws.bufferedAmount);
    }
    const sent = `after ${batches * 1000} ${what}`;
    // 64 waiting answers of under 130 bytes each, and nothing more.
    assert.ok(highest <= 64 * 130, `the server held ${highest} unsent bytes ${sent}`);
    assert.ok(overrun(), `the page was closed for not reading ${sent}`);
    await waitUntil(() => demo.sessions.size === 0, { what: 'the connection to go' });
    ws.destroy();
  });
}

test('a page that pings fast but reads gets every pong and stays connected', async (t) => {
  const { demo, lines } = await startDemo(t);
  const ws = await connect(demo.port);
  const batch = Buffer.concat(Array(1000).fill(maskedFrame(OP_PING, Buffer.alloc(32, 0x61))));
  for (let i = 0; i < 100; i++) ws.sendRaw(batch);
  await waitUntil(() => ws.pongs.length === 100 * 1000, { what: 'every pong', timeoutMs: 10000 });
  assert.equal(ws.closed, null);
  assert.equal(demo.sessions.size, 1);
  assert.ok(!lines.some((l) => l.includes('(1008)')));
  ws.close();
});

test('a capture that ends by itself is reported to the page', async (t) => {
  const { demo } = await startDemo(t, { env: { FAKE_EXIT_AFTER_MS: '300' } });
  const ws = await connect(demo.port);
  ws.send(START);
  const end = await ws.waitForJSON('end');
  assert.equal(end.status, 0);
  assert.equal(end.kind, 'stopped-by-service');
  assert.equal(end.reason, 'the capture stopped: the window is gone');
  ws.close();
});

test('closing the server stops every running capture first', async (t) => {
  const { demo, streams } = await startDemo(t);
  const a = await connect(demo.port);
  const b = await connect(demo.port);
  a.send(START);
  b.send({ ...START, kind: 'display', id: '7' });
  await a.waitForJSON('ready');
  await b.waitForJSON('ready');
  const pids = streams().map((s) => s.pid);
  assert.equal(pids.filter(pidAlive).length, 2);
  await demo.close();
  assert.deepEqual(pids.filter(pidAlive), []);
});

test('upgrades from other origins or hosts, or to other paths, are refused', async (t) => {
  const { demo, streams } = await startDemo(t);
  assert.equal((await connectRaw(demo.port, { origin: 'http://evil.example' })).status, 403);
  assert.equal((await connectRaw(demo.port, { origin: null })).status, 403);
  assert.equal((await connectRaw(demo.port, { host: `evil.example:${demo.port}` })).status, 403);
  assert.equal((await connectRaw(demo.port, { path: '/other' })).status, 404);
  const ok = await connectRaw(demo.port, { origin: `http://localhost:${demo.port}`, host: `localhost:${demo.port}` });
  assert.equal(ok.status, 101);
  // Binary messages are not part of the page's protocol.
  ok.client.sendRaw(maskedFrame(0x2, Buffer.from([1, 2, 3])));
  await ok.client.waitFor(() => ok.client.closed, { what: 'close' });
  assert.equal(ok.client.closed.code, 1003);
  assert.deepEqual(streams(), []);
});

test('the server program stops the running capture on SIGTERM and exits 0', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-demo-sigterm-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const logFile = path.join(dir, 'runs.jsonl');
  const server = spawn(process.execPath, [path.join(here, '..', 'server.mjs'), '--port', '0', '--binary', FAKE], {
    env: { ...process.env, FAKE_CAPTURE_LOG: logFile },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => server.kill('SIGKILL'));
  let out = '';
  server.stdout.on('data', (d) => (out += d));
  const url = await waitUntil(() => /http:\/\/127\.0\.0\.1:([0-9]+)\//.exec(out), { what: 'the address' });
  const ws = await connect(Number(url[1]));
  ws.send(START);
  await ws.waitForJSON('ready');
  const { pid } = JSON.parse(fs.readFileSync(logFile, 'utf8').trim().split('\n').pop());
  assert.ok(pidAlive(pid));
  assert.deepEqual(childrenOf(server.pid, 'fake-capture.mjs'), [pid]);
  const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  await waitUntil(() => !pidAlive(pid), { what: 'the tool to exit', timeoutMs: 2000 });
});

// The process on the other end of this test's WebSocket is this process (or,
// under a runner of the same program, the top of that chain).
function sameProgramAncestors(pid) {
  const program = (p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`);
    } catch {
      return null;
    }
  };
  const chain = [pid];
  for (;;) {
    const stat = fs.readFileSync(`/proc/${chain.at(-1)}/stat`, 'utf8');
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (parent <= 1 || program(parent) !== program(pid)) return chain;
    chain.push(parent);
  }
}

test("\"exclude this page's audio\" leaves the page's own process out of the capture", async (t) => {
  const { demo, streams } = await startDemo(t);
  const ws = await connect(demo.port);
  ws.send({ ...START, excludePageAudio: true });
  const selection = await ws.waitForJSON('audio-selection');
  await ws.waitForJSON('ready');
  assert.ok(sameProgramAncestors(process.pid).includes(selection.excluded), `excluded ${selection.excluded}`);
  assert.equal(streams().at(-1).audioSelection, `exclude:${selection.excluded}`);
  assert.equal(streams().at(-1).timestamps, '1');
  // Without it (or without audio) all audio is captured and nothing is said.
  ws.send(START);
  await waitUntil(() => streams().length === 2, { what: 'the second start' });
  ws.send({ ...START, audio: false, excludePageAudio: true });
  await waitUntil(() => streams().length === 3, { what: 'the third start' });
  assert.deepEqual(
    streams().map((s) => s.audioSelection),
    [`exclude:${selection.excluded}`, null, null],
  );
  assert.equal(ws.messages.filter((m) => m.json?.type === 'audio-selection').length, 1);
  ws.close();
});

test("the stats add up what the tool itself let go, from its statistics packets", async (t) => {
  const { demo, streams } = await startDemo(t, {
    env: { FAKE_STATS_MS: '100', FAKE_SKIPPED: '3', FAKE_AUDIO_DROPPED: '2' },
    session: { statsIntervalMs: 150 },
  });
  const ws = await connect(demo.port);
  ws.send(START);
  await ws.waitForJSON('ready');
  await ws.waitFor((m) => m.some((x) => x.json?.type === 'stats' && x.json.tool?.packets >= 4), {
    what: 'stats with four statistics packets of the tool',
  });
  const tool = ws.messages.filter((x) => x.json?.type === 'stats').at(-1).json.tool;
  assert.equal(streams()[0].statistics, '1', 'the tool is asked for its statistics');
  assert.equal(tool.framesSkipped, 3 * tool.packets);
  assert.equal(tool.audioBlocksDropped, 2 * tool.packets);
  assert.equal(tool.audioFramesDropped, 960 * tool.packets);
  assert.equal(tool.framesDropped, 0);
  ws.close();
});

test('the stats give the A/V offset from the capture timestamps', async (t) => {
  const { demo } = await startDemo(t, { env: { FAKE_VIDEO_AGE_MS: '80' }, session: { statsIntervalMs: 200 } });
  const ws = await connect(demo.port);
  ws.send(START);
  await ws.waitForJSON('ready');
  // Frames are 80 ms old when written, audio blocks end as they are written.
  await ws.waitFor(
    (m) => m.filter((x) => x.json?.type === 'stats' && typeof x.json.avOffsetMs === 'number').length >= 5,
    { what: 'stats with an offset' },
  );
  const last = ws.messages.filter((x) => x.json?.type === 'stats').at(-1).json;
  assert.ok(Math.abs(last.avOffsetMs - 80) < 40, `A/V offset ${last.avOffsetMs} ms`);
  ws.close();
});
