import test from 'node:test';
import assert from 'node:assert/strict';

import { allowedHost, allowedOrigin, describeEnd, parseSourceId, parseStartRequest } from '../lib/validate.mjs';
import { StereoRing, measure } from '../public/audio-ring.js';

test('source ids: decimal digits up to 2^64-1, as canonical text', () => {
  assert.equal(parseSourceId('0'), '0');
  assert.equal(parseSourceId('8388608'), '8388608');
  assert.equal(parseSourceId('007'), '7');
  assert.equal(parseSourceId('18446744073709551615'), '18446744073709551615');
  assert.equal(parseSourceId(42), '42');
  for (const bad of ['18446744073709551616', '99999999999999999999', '000000000000000000001', '', '-1', '+1', ' 1', '1 ', '1e3', '0x10', '1.0', '١٢', 1.5, -1, 2 ** 60, null, {}, [], true]) {
    assert.equal(parseSourceId(bad), null, `${JSON.stringify(bad)} accepted`);
  }
});

test('start requests: kind must be exactly display or window', () => {
  for (const kind of ['Window', 'WINDOW', 'display ', 'screen', '', undefined, 1]) {
    assert.match(parseStartRequest({ kind, id: '1' }).error, /kind/);
  }
  assert.deepEqual(parseStartRequest({ kind: 'window', id: '5' }).request, {
    kind: 'window',
    id: '5',
    maxWidth: 1280,
    maxHeight: 720,
    fps: 30,
    audio: true,
    excludePageAudio: false,
  });
  assert.equal(parseStartRequest({ kind: 'window', id: '5', excludePageAudio: true }).request.excludePageAudio, true);
});

test('start requests: sizes, rate and audio are checked', () => {
  const base = { kind: 'display', id: '1' };
  assert.equal(parseStartRequest({ ...base, maxWidth: 1920, maxHeight: 1080, fps: 60, audio: false }).request.fps, 60);
  for (const extra of [{ maxWidth: 100 }, { maxWidth: 3000 }, { maxHeight: 1.5 }, { fps: 0 }, { fps: 61 }, { fps: '30' }, { audio: 1 }, { audio: 'yes' }, { excludePageAudio: 'yes' }]) {
    assert.ok(parseStartRequest({ ...base, ...extra }).error, JSON.stringify(extra));
  }
  for (const bad of [null, [], 'start', 5]) assert.ok(parseStartRequest(bad).error);
});

test('only the loopback names of the own port pass the host and origin checks', () => {
  assert.ok(allowedHost('127.0.0.1:8137', 8137));
  assert.ok(allowedHost('LOCALHOST:8137', 8137));
  for (const h of ['127.0.0.1', '127.0.0.1:8138', 'evil.example:8137', '127.0.0.1.evil.example:8137', '[::1]:8137', undefined]) {
    assert.ok(!allowedHost(h, 8137), String(h));
  }
  assert.ok(allowedOrigin('http://127.0.0.1:8137', 8137));
  for (const o of ['http://evil.example', 'https://127.0.0.1:8137', 'http://127.0.0.1:1', 'null', undefined]) {
    assert.ok(!allowedOrigin(o, 8137), String(o));
  }
});

test('end reasons read as sentences', () => {
  assert.equal(describeEnd({ status: 0, signal: null, reason: { type: 'stopped-by-service', message: 'window closed' } }), 'the capture stopped: window closed');
  assert.equal(describeEnd({ status: 4, signal: null, reason: { type: 'not-found', what: 'window' } }), 'the window is gone');
  assert.equal(describeEnd({ status: null, signal: 'SIGSEGV', reason: { type: 'crashed' } }), 'the capture tool was killed by SIGSEGV');
});

test('audio ring: plays what was pushed, after a short cushion, then silence', () => {
  const ring = new StereoRing({ inputRate: 48000, outputRate: 48000 });
  const block = new Float32Array(480 * 2);
  for (let i = 0; i < 480; i++) {
    block[2 * i] = i / 480;
    block[2 * i + 1] = -i / 480;
  }
  const left = new Float32Array(128);
  const right = new Float32Array(128);
  ring.push(block); // 10 ms: below the cushion, nothing plays yet
  ring.pull(left, right);
  assert.ok(left.every((v) => v === 0));
  for (let k = 0; k < 6; k++) ring.push(block);
  ring.pull(left, right);
  assert.equal(left[5], Math.fround(5 / 480));
  assert.equal(right[5], Math.fround(-5 / 480));
  // Drain everything: the tail is silence and an underrun is counted.
  for (let k = 0; k < 40; k++) ring.pull(left, right);
  assert.ok(left.every((v) => v === 0));
  assert.ok(ring.underruns >= 1);
});

test('audio ring: resamples to the output rate and bounds its latency', () => {
  const ring = new StereoRing({ inputRate: 48000, outputRate: 24000 });
  const ramp = new Float32Array(4800 * 2);
  for (let i = 0; i < 4800; i++) ramp[2 * i] = ramp[2 * i + 1] = i;
  ring.push(ramp);
  const left = new Float32Array(10);
  ring.pull(left, new Float32Array(10));
  // Half the output rate: every second input frame.
  assert.deepEqual([...left], [0, 2, 4, 6, 8, 10, 12, 14, 16, 18]);

  const late = new StereoRing();
  for (let k = 0; k < 50; k++) late.push(new Float32Array(960)); // 0.5 s queued
  late.pull(new Float32Array(128), new Float32Array(128));
  assert.ok(late.available <= late.targetLatency, `latency ${late.available} frames`);
  assert.equal(late.skips, 1);
});

test('level measurement: a 0.3 sine has an RMS of 0.3/sqrt(2)', () => {
  const s = new Float32Array(48000 * 2);
  for (let i = 0; i < 48000; i++) s[2 * i] = s[2 * i + 1] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / 48000);
  const m = measure(s);
  assert.ok(Math.abs(Math.sqrt(m.sumSquares / m.count) - 0.3 / Math.SQRT2) < 1e-4);
  assert.ok(Math.abs(m.peak - 0.3) < 1e-3);
});
