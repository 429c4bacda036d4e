import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, test } from 'node:test';
import { audioSamples, Packet, PacketFormatError, PacketParser } from '../src/index';
import { fixtureDir, jpegSize, packet } from './helpers';

/** A deliberately naive reader used as the reference: whole stream in hand, no state. */
function referenceParse(data: Buffer): { kind: number; payload: Buffer }[] {
  const out: { kind: number; payload: Buffer }[] = [];
  let pos = 0;
  while (pos + 5 <= data.length) {
    const length = data.readUInt32LE(pos + 1);
    if (pos + 5 + length > data.length) break;
    out.push({ kind: data[pos], payload: data.subarray(pos + 5, pos + 5 + length) });
    pos += 5 + length;
  }
  assert.equal(pos, data.length, 'reference streams end on a packet boundary');
  return out;
}

function parseChunks(chunks: Buffer[]): Packet[] {
  const parser = new PacketParser();
  const out: Packet[] = [];
  for (const c of chunks) out.push(...parser.push(c));
  assert.equal(parser.bufferedBytes, 0, 'nothing left over at the end of a whole stream');
  return out;
}

function splitAt(data: Buffer, cuts: number[]): Buffer[] {
  const chunks: Buffer[] = [];
  let prev = 0;
  for (const c of [...cuts, data.length]) {
    // Copies, so that a payload view of the whole stream cannot hide a parser bug.
    chunks.push(Buffer.from(data.subarray(prev, c)));
    prev = c;
  }
  return chunks;
}

function sameAs(actual: Packet[], expected: { kind: number; payload: Buffer }[], context: string): void {
  assert.equal(actual.length, expected.length, `${context}: packet count`);
  for (let i = 0; i < expected.length; i++) {
    assert.equal(actual[i].kind, expected[i].kind, `${context}: kind of packet ${i}`);
    assert.ok(actual[i].payload.equals(expected[i].payload), `${context}: payload of packet ${i}`);
  }
}

/** Deterministic pseudo-random numbers, so failures can be replayed. */
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function synthesize(seed: number, count: number): Buffer {
  const rand = rng(seed);
  const parts: Buffer[] = [];
  for (let i = 0; i < count; i++) {
    const video = rand() < 0.5;
    const length = video ? Math.floor(rand() * 40) : 8 * Math.floor(rand() * 6);
    const payload = Buffer.alloc(length);
    for (let j = 0; j < length; j++) payload[j] = Math.floor(rand() * 256);
    parts.push(packet(video ? 1 : 2, payload));
  }
  return Buffer.concat(parts);
}

const fixtures = ['stream-video', 'stream-av'].map((name) => {
  const data = fs.readFileSync(path.join(fixtureDir, `${name}.bin`));
  const ready = fs.readFileSync(path.join(fixtureDir, `${name}.txt`), 'utf8').trim();
  return { name, data, ready };
});

describe('the recorded streams', () => {
  test('hold whole JPEG frames of the announced size, and the audio stream holds a 440 Hz tone', () => {
    for (const f of fixtures) {
      const m = /^READY (\d+)x(\d+)@(\d+) audio=([01])$/.exec(f.ready);
      assert.ok(m, f.ready);
      const packets = parseChunks([f.data]);
      const frames = packets.filter((p) => p.kind === 1);
      assert.ok(frames.length >= 5, `${f.name}: ${frames.length} frames`);
      for (const fr of frames) {
        assert.deepEqual(jpegSize(fr.payload), { width: Number(m[1]), height: Number(m[2]) });
        assert.equal(fr.payload.readUInt16BE(fr.payload.length - 2), 0xffd9, 'ends with the end-of-image marker');
      }
      const audio = packets.filter((p) => p.kind === 2);
      if (m[4] === '0') {
        assert.equal(audio.length, 0);
        continue;
      }
      assert.ok(audio.length >= 10, `${f.name}: ${audio.length} audio blocks`);
      const samples = audio.flatMap((p) => Array.from(audioSamples(p.payload)));
      const left = samples.filter((_, i) => i % 2 === 0);
      const right = samples.filter((_, i) => i % 2 === 1);
      assert.deepEqual(left, right, 'the tone was played on both channels alike');
      const rms = Math.sqrt(left.reduce((a, v) => a + v * v, 0) / left.length);
      assert.ok(Math.abs(rms - 0.3 / Math.SQRT2) < 0.02, `rms ${rms}`);
      let crossings = 0;
      for (let i = 1; i < left.length; i++) if (left[i - 1] < 0 && left[i] >= 0) crossings++;
      const hz = crossings / (left.length / 48000);
      assert.ok(Math.abs(hz - 440) < 25, `${hz} Hz`);
    }
  });

  for (const f of fixtures) {
    const expected = referenceParse(f.data);

    test(`${f.name}: every fixed chunk size gives the same packets`, () => {
      for (const size of [1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 64, 1000, 3840, 3845, 4096, 5765, 16384, 65536, f.data.length]) {
        const cuts: number[] = [];
        for (let c = size; c < f.data.length; c += size) cuts.push(c);
        sameAs(parseChunks(splitAt(f.data, cuts)), expected, `${f.name} in chunks of ${size}`);
      }
    });

    test(`${f.name}: every cut within 6 bytes of every packet boundary, alone and in pairs`, () => {
      const boundaries: number[] = [];
      let pos = 0;
      for (const p of expected) {
        boundaries.push(pos);
        pos += 5 + p.payload.length;
      }
      const near = new Set<number>();
      for (const b of boundaries) for (let d = -6; d <= 6; d++) if (b + d > 0 && b + d < f.data.length) near.add(b + d);
      const points = [...near].sort((a, b) => a - b);
      for (const c of points) sameAs(parseChunks(splitAt(f.data, [c])), expected, `${f.name} cut at ${c}`);
      // Pairs of nearby cuts: a header or a payload split three ways.
      for (let i = 0; i < points.length; i++) {
        for (let j = i + 1; j < points.length && points[j] - points[i] <= 12; j++) {
          sameAs(parseChunks(splitAt(f.data, [points[i], points[j]])), expected, `${f.name} cut at ${points[i]},${points[j]}`);
        }
      }
    });

    test(`${f.name}: random chunkings`, () => {
      const rand = rng(7);
      for (let round = 0; round < 200; round++) {
        const cuts: number[] = [];
        let c = 0;
        const scale = [3, 40, 900, 9000][round % 4];
        for (;;) {
          c += 1 + Math.floor(rand() * scale);
          if (c >= f.data.length) break;
          cuts.push(c);
        }
        sameAs(parseChunks(splitAt(f.data, cuts)), expected, `${f.name} random round ${round}`);
      }
    });
  }

  test('the first packets of the recorded stream, cut at every single position', () => {
    const f = fixtures[1];
    const expected = referenceParse(f.data);
    // Whole packets up to about 24 KB: frames and audio blocks both.
    let prefix = 0;
    let n = 0;
    while (n < expected.length && prefix < 24000) prefix += 5 + expected[n++].payload.length;
    const data = f.data.subarray(0, prefix);
    const want = expected.slice(0, n);
    assert.ok(want.some((p) => p.kind === 1) && want.some((p) => p.kind === 2));
    for (let c = 1; c < data.length; c++) sameAs(parseChunks(splitAt(data, [c])), want, `cut at ${c}`);
  });
});

describe('synthesized streams', () => {
  test('every split into two and three chunks gives the same packets', () => {
    const data = synthesize(1, 12);
    const expected = referenceParse(data);
    for (let a = 0; a <= data.length; a++) {
      sameAs(parseChunks(splitAt(data, [a])), expected, `cut at ${a}`);
      for (let b = a; b <= data.length; b++) sameAs(parseChunks(splitAt(data, [a, b])), expected, `cut at ${a},${b}`);
    }
  });

  test('one byte at a time, and with empty chunks between', () => {
    for (let seed = 2; seed < 12; seed++) {
      const data = synthesize(seed, 40);
      const expected = referenceParse(data);
      const bytes: Buffer[] = [];
      for (let i = 0; i < data.length; i++) bytes.push(data.subarray(i, i + 1), Buffer.alloc(0));
      sameAs(parseChunks(bytes), expected, `seed ${seed}`);
    }
  });

  test('empty payloads are packets too, even when their header ends a chunk', () => {
    const data = Buffer.concat([packet(1, Buffer.alloc(0)), packet(2, Buffer.alloc(0)), packet(1, Buffer.from([9]))]);
    const parser = new PacketParser();
    const first = parser.push(data.subarray(0, 5));
    assert.equal(first.length, 1);
    assert.equal(first[0].kind, 1);
    assert.equal(first[0].payload.length, 0);
    const rest = parser.push(data.subarray(5));
    assert.deepEqual(rest.map((p) => [p.kind, [...p.payload]]), [[2, []], [1, [9]]]);
  });

  test('a payload inside one chunk is a view of that chunk; a spanning payload is assembled once', () => {
    const a = Buffer.alloc(3000, 0xaa);
    const b = Buffer.alloc(3000, 0xbb);
    const data = Buffer.concat([packet(1, a), packet(1, b)]);
    const parser = new PacketParser();
    // Buffer.alloc never hands out slices of Node's shared pool, so buffer identity means aliasing here.
    const chunk1 = Buffer.alloc(4000);
    const chunk2 = Buffer.alloc(data.length - 4000);
    data.copy(chunk1, 0, 0, 4000);
    data.copy(chunk2, 0, 4000);
    const p1 = parser.push(chunk1);
    assert.equal(p1.length, 1);
    assert.equal(p1[0].payload.buffer, chunk1.buffer, 'no copy for a payload inside one chunk');
    assert.equal(p1[0].payload.byteOffset, chunk1.byteOffset + 5);
    const p2 = parser.push(chunk2);
    assert.equal(p2.length, 1);
    assert.notEqual(p2[0].payload.buffer, chunk2.buffer);
    assert.equal(p2[0].payload.length, 3000, 'assembled into a buffer of exactly its size');
    assert.ok(p2[0].payload.equals(b));
    // Changing the chunks afterwards must not change the assembled payload.
    chunk1.fill(0);
    chunk2.fill(0);
    assert.ok(p2[0].payload.equals(b));
  });

  test('accepts plain Uint8Array chunks', () => {
    const data = synthesize(3, 10);
    const u8 = new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    sameAs(new PacketParser().push(u8), referenceParse(data), 'Uint8Array');
  });

  test('reports how many bytes of an unfinished packet it holds', () => {
    const parser = new PacketParser();
    const data = packet(1, Buffer.alloc(10, 1));
    parser.push(data.subarray(0, 3));
    assert.equal(parser.bufferedBytes, 3);
    parser.push(data.subarray(3, 9));
    assert.equal(parser.bufferedBytes, 9);
    assert.equal(parser.push(data.subarray(9)).length, 1);
    assert.equal(parser.bufferedBytes, 0);
    assert.equal(parser.bytesConsumed, 15);
  });
});

describe('malformed streams', () => {
  const good = packet(1, Buffer.from([1, 2, 3]));

  function failsWith(chunks: Buffer[], pattern: RegExp, offset: number): PacketFormatError {
    const parser = new PacketParser({ maxPayloadBytes: 1000 });
    let error: unknown = null;
    const seen: Packet[] = [];
    for (const c of chunks) {
      try {
        parser.feed(c, (p) => seen.push(p));
      } catch (e) {
        error = e;
        break;
      }
    }
    assert.ok(error instanceof PacketFormatError, `expected a PacketFormatError, got ${String(error)}`);
    assert.match(error.message, pattern);
    assert.equal(error.offset, offset);
    assert.equal(error.code, 'stream_malformed');
    assert.equal(parser.failure, error);
    // The stream cannot be resynchronised: every later call fails the same way.
    assert.throws(() => parser.push(good), (e: unknown) => e === error);
    // Packets before the bad header were still delivered.
    assert.ok(seen.every((p) => p.kind === 1 && p.payload.equals(Buffer.from([1, 2, 3]))));
    return error;
  }

  // 3 is the timestamp packet, 4 the statistics packet (see extensions.test.ts).
  for (const kind of [0, 5, 0x7f, 0xff]) {
    test(`unknown kind byte ${kind}`, () => {
      const e = failsWith([Buffer.concat([good, packet(kind, Buffer.alloc(8))])], /unknown packet kind/, good.length);
      assert.equal(e.kind, kind);
    });
  }

  test('a length above the cap fails at the header, before any payload arrives', () => {
    const header = Buffer.from([1, 0xe9, 0x03, 0, 0]); // 1001 bytes announced, cap 1000
    const e = failsWith([good, header], /exceeds the limit/, good.length);
    assert.equal(e.length, 1001);
  });

  test('the default cap refuses absurd lengths', () => {
    const parser = new PacketParser();
    assert.throws(() => parser.push(Buffer.from([1, 0xff, 0xff, 0xff, 0xff])), /exceeds the limit of 67108864/);
    const ok = new PacketParser({ maxPayloadBytes: 4 });
    assert.equal(ok.push(packet(1, Buffer.alloc(4))).length, 1, 'a length equal to the cap is accepted');
  });

  for (const length of [1, 4, 7, 12, 996]) {
    test(`an audio payload of ${length} bytes (not a multiple of 8)`, () => {
      failsWith([good, good, Buffer.from([2, length & 0xff, length >> 8, 0, 0])], /not a multiple of 8/, 2 * good.length);
    });
  }

  test('a bad header split across chunks is found where it starts', () => {
    const bad = Buffer.from([9, 0, 0, 0, 0]);
    failsWith([Buffer.concat([good, bad.subarray(0, 2)]), bad.subarray(2)], /unknown packet kind 9/, good.length);
  });

  test('refuses a nonsensical cap', () => {
    assert.throws(() => new PacketParser({ maxPayloadBytes: -1 }), RangeError);
    assert.throws(() => new PacketParser({ maxPayloadBytes: 2 ** 32 }), RangeError);
  });
});

describe('audioSamples', () => {
  const values = [0, 1, -1, 0.5, -0.25, 1e-7, 3.4e38, -2.5];
  const bytes = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => bytes.writeFloatLE(v, i * 4));

  test('an aligned payload becomes a view without a copy', () => {
    const backing = new ArrayBuffer(64);
    const payload = Buffer.from(backing, 8, bytes.length);
    bytes.copy(payload);
    const samples = audioSamples(payload);
    assert.equal(samples.buffer, backing);
    assert.equal(samples.byteOffset, 8);
    assert.deepEqual(Array.from(samples), values.map((v) => Math.fround(v)));
  });

  test('an unaligned payload is copied, with the same values', () => {
    const backing = new ArrayBuffer(64);
    const payload = Buffer.from(backing, 5, bytes.length);
    bytes.copy(payload);
    const samples = audioSamples(payload);
    assert.notEqual(samples.buffer, backing);
    assert.deepEqual(Array.from(samples), values.map((v) => Math.fround(v)));
  });

  test('refuses a payload that is not whole samples', () => {
    assert.throws(() => audioSamples(Buffer.alloc(6)), RangeError);
  });
});
