import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, test } from 'node:test';
import {
  EndInfo,
  endReasonFor,
  InvalidOptionError,
  listSources,
  ListExitError,
  ListFormatError,
  ListTimeoutError,
  PacketFormatError,
  parseReadyLine,
  SpawnError,
  startStream,
  StreamEndedError,
  streamArguments,
  StreamProtocolError,
} from '../src/index';
import { platformPackageName } from '../src/defaults';
import { packageRoot, processAlive, tempDir, waitFor, writeScript } from './helpers';

const dir = tempDir('vesk-client-fakes');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

/** Octal escapes for printf, so a script can write exact bytes. */
const bytes = (b: number[]): string => b.map((x) => `\\${x.toString(8).padStart(3, '0')}`).join('');

describe('endReasonFor', () => {
  const base = { signal: null, stderrLines: [] as string[] };
  test('status 0', () => {
    assert.deepEqual(endReasonFor({ ...base, status: 0, stderrLines: ['READY 320x180@30 audio=0'] }), { type: 'stopped-by-host' });
    assert.deepEqual(
      endReasonFor({ ...base, status: 0, stderrLines: ['READY 320x180@30 audio=0', 'vesk-capture stopped: the window went away'] }),
      { type: 'stopped-by-service', message: 'the window went away' },
    );
    assert.deepEqual(endReasonFor({ ...base, status: 0, outputClosed: true }), { type: 'reader-gone' });
    assert.deepEqual(
      endReasonFor({ ...base, status: 0, outputClosed: true, stderrLines: ['vesk-capture stopped: x'] }),
      { type: 'stopped-by-service', message: 'x' },
      'a stop the service announced wins over the host closing its end',
    );
  });
  test('set-up failures', () => {
    const usage = 'usage: vesk-capture list | stream <display|window> <id> <w> <h> <fps> <audio:0|1>';
    assert.deepEqual(endReasonFor({ ...base, status: 2, stderrLines: [usage] }), { type: 'usage' });
    assert.deepEqual(endReasonFor({ ...base, status: 3, stderrLines: ['permission_denied'] }), { type: 'permission-denied' });
    assert.deepEqual(endReasonFor({ ...base, status: 4, stderrLines: ['window_not_found'], requestedKind: 'display' }), {
      type: 'not-found',
      what: 'window',
    });
    assert.deepEqual(endReasonFor({ ...base, status: 4, stderrLines: ['display_not_found'] }), { type: 'not-found', what: 'display' });
    assert.deepEqual(endReasonFor({ ...base, status: 4, requestedKind: 'window' }), { type: 'not-found', what: 'window' });
    assert.deepEqual(endReasonFor({ ...base, status: 5, stderrLines: ['noise', 'capture_error: cannot connect to X server :9'] }), {
      type: 'capture-error',
      description: 'cannot connect to X server :9',
    });
    assert.deepEqual(endReasonFor({ ...base, status: 5 }), { type: 'capture-error', description: '' });
  });
  test('everything else is a crash, unless the host sent the signal', () => {
    for (const status of [1, 6, 127, 255]) assert.deepEqual(endReasonFor({ ...base, status }), { type: 'crashed' });
    assert.deepEqual(endReasonFor({ status: null, signal: 'SIGSEGV', stderrLines: [] }), { type: 'crashed' });
    assert.deepEqual(endReasonFor({ status: null, signal: 'SIGKILL', stderrLines: [], stopRequested: true }), {
      type: 'stopped-by-host',
    });
  });
});

describe('parseReadyLine', () => {
  test('reads the four values', () => {
    assert.deepEqual(parseReadyLine('READY 1280x720@30 audio=1'), { width: 1280, height: 720, fps: 30, audio: true });
    assert.deepEqual(parseReadyLine('READY 288x180@5 audio=0'), { width: 288, height: 180, fps: 5, audio: false });
  });
  for (const line of ['READY 1280x720@30 audio=2', 'READY 1280x720@30', 'READY 1280x@30 audio=1', 'READY  1x1@1 audio=1', 'READY 1x1@1 audio=1 ', 'READY -2x2@5 audio=0', 'ready 2x2@5 audio=0']) {
    test(`refuses ${JSON.stringify(line)}`, () => assert.equal(parseReadyLine(line), null));
  }
});

describe('streamArguments', () => {
  test('defaults, and every id form gives the same decimal argument', () => {
    assert.deepEqual(streamArguments({ kind: 'display', id: 0 }), ['stream', 'display', '0', '1280', '720', '30', '0']);
    for (const id of ['18446744073709551615', 18446744073709551615n]) {
      assert.deepEqual(streamArguments({ kind: 'window', id, maxWidth: 2560, maxHeight: 1440, fps: 60, audio: true }), [
        'stream', 'window', '18446744073709551615', '2560', '1440', '60', '1',
      ]);
    }
    assert.deepEqual(streamArguments({ kind: 'window', id: 123, maxWidth: 320, maxHeight: 180, fps: 5 }), [
      'stream', 'window', '123', '320', '180', '5', '0',
    ]);
  });
  const refused: [string, Record<string, unknown>, string][] = [
    ['kind Window', { kind: 'Window' }, 'kind'],
    ['kind missing', { kind: undefined }, 'kind'],
    ['a hex id', { id: '0x10' }, 'id'],
    ['an id with a space', { id: '1 2' }, 'id'],
    ['an id of 2^64', { id: 2n ** 64n }, 'id'],
    ['width 319', { maxWidth: 319 }, 'maxWidth'],
    ['width 2561', { maxWidth: 2561 }, 'maxWidth'],
    ['width 640.5', { maxWidth: 640.5 }, 'maxWidth'],
    ['width as text', { maxWidth: '640' }, 'maxWidth'],
    ['height 179', { maxHeight: 179 }, 'maxHeight'],
    ['height 1441', { maxHeight: 1441 }, 'maxHeight'],
    ['fps 4', { fps: 4 }, 'fps'],
    ['fps 61', { fps: 61 }, 'fps'],
    ['fps NaN', { fps: NaN }, 'fps'],
    ['fps Infinity', { fps: Infinity }, 'fps'],
    ['audio as 1', { audio: 1 }, 'audio'],
  ];
  for (const [name, extra, option] of refused) {
    test(`refuses ${name} before starting anything`, () => {
      const marker = path.join(dir, `started-${option}-${name.replace(/\W/g, '_')}`);
      const binary = writeScript(dir, `marker-${name.replace(/\W/g, '_')}`, `touch '${marker}'`);
      assert.throws(
        () => startStream({ kind: 'display', id: 1, binary, ...extra } as never),
        (e: unknown) => e instanceof InvalidOptionError && e.option === option,
      );
      assert.equal(fs.existsSync(marker), false, 'nothing was spawned');
    });
  }
});

describe('startStream against scripted stand-ins', () => {
  test('passes the arguments as an array, with no shell in between', async () => {
    const out = path.join(dir, 'argv.txt');
    const binary = writeScript(dir, 'print-args', `for a in "$@"; do printf '%s\\n' "$a"; done > '${out}'\nexit 0`);
    const end = await startStream({ kind: 'window', id: '18446744073709551615', fps: 12, audio: true, binary }).whenEnded();
    assert.equal(end.status, 0);
    assert.deepEqual(fs.readFileSync(out, 'utf8').split('\n').slice(0, -1), [
      'stream', 'window', '18446744073709551615', '1280', '720', '12', '1',
    ]);
  });

  test('a malformed packet stream: error, then the child is stopped and the end reported', async () => {
    // One good frame, then a packet of kind 7; afterwards wait for stdin to close, as the tool does.
    const binary = writeScript(
      dir,
      'bad-kind',
      `printf 'READY 320x180@30 audio=0\\n' >&2\nprintf '${bytes([1, 3, 0, 0, 0, 0xff, 0xd8, 0xd9, 7, 0, 0, 0, 0])}'\nexec cat >/dev/null`,
    );
    const h = startStream({ kind: 'display', id: 0, binary });
    const frames: Buffer[] = [];
    const errors: unknown[] = [];
    const ends: EndInfo[] = [];
    h.on('frame', (f) => frames.push(f));
    h.on('error', (e) => errors.push(e));
    h.on('end', (e) => ends.push(e));
    const end = await h.whenEnded();
    assert.equal(frames.length, 1, 'the packet before the bad one is delivered');
    assert.deepEqual([...frames[0]], [0xff, 0xd8, 0xd9]);
    assert.equal(errors.length, 1);
    assert.ok(errors[0] instanceof PacketFormatError);
    assert.equal((errors[0] as PacketFormatError).offset, 8);
    assert.deepEqual(end, { status: 0, signal: null, reason: { type: 'reader-gone' } });
    assert.equal(ends.length, 1);
  });

  test('a malformed READY line is an error too', async () => {
    const binary = writeScript(dir, 'bad-ready', `printf 'READY 320x180 audio=0\\n' >&2\nexec cat >/dev/null`);
    const h = startStream({ kind: 'display', id: 0, binary });
    const error = await new Promise((resolve) => h.once('error', resolve));
    assert.ok(error instanceof StreamProtocolError);
    const end = await h.whenEnded();
    assert.equal(end.reason.type, 'stopped-by-host');
    await assert.rejects(h.whenReady(), StreamEndedError);
  });

  test('ready, frames and audio in any chunking, and stop() by closing stdin', async () => {
    // Frames and audio written in pieces with pauses, so they reach the client in separate chunks.
    const audio = Buffer.alloc(16);
    [0.5, -0.5, 0.25, -0.25].forEach((v, i) => audio.writeFloatLE(v, i * 4));
    const stream = [2, 16, 0, 0, 0, ...audio, 1, 4, 0, 0, 0, 0xff, 0xd8, 0xff, 0xd9];
    const binary = writeScript(
      dir,
      'pieces',
      `printf '${bytes(stream.slice(0, 3))}'\nsleep 0.05\nprintf '${bytes(stream.slice(3, 12))}'\nsleep 0.05\n` +
        `printf 'READY 320x180@25 audio=1\\n' >&2\nprintf '${bytes(stream.slice(12))}'\nexec cat >/dev/null`,
    );
    const h = startStream({ kind: 'display', id: 5, fps: 25, audio: true, binary });
    const samples: number[] = [];
    const frames: Buffer[] = [];
    h.on('audio', (s) => samples.push(...s));
    h.on('frame', (f) => frames.push(f));
    assert.deepEqual(await h.whenReady(), { width: 320, height: 180, fps: 25, audio: true });
    await waitFor('a frame', () => frames.length === 1);
    assert.deepEqual(samples, [0.5, -0.5, 0.25, -0.25]);
    const end = await h.stop();
    assert.deepEqual(end, { status: 0, signal: null, reason: { type: 'stopped-by-host' } });
    assert.equal(h.ended, end);
    assert.equal(await h.stop(), end, 'stop() again gives the same end');
  });

  test('a child that ignores the end of stdin is killed after the stop timeout', async () => {
    const binary = writeScript(dir, 'stubborn', `printf 'READY 320x180@30 audio=0\\n' >&2\nexec sleep 30 </dev/null`);
    const h = startStream({ kind: 'display', id: 0, binary });
    await h.whenReady();
    const t0 = Date.now();
    const end = await h.stop(300);
    const took = Date.now() - t0;
    assert.deepEqual(end, { status: null, signal: 'SIGKILL', reason: { type: 'stopped-by-host' } });
    assert.ok(took >= 280 && took < 5000, `took ${took} ms`);
    assert.equal(processAlive(h.pid!), false);
  });

  test('a child killed by someone else is a crash', async () => {
    const binary = writeScript(dir, 'victim', `printf 'READY 320x180@30 audio=0\\n' >&2\nexec sleep 30 </dev/null`);
    const h = startStream({ kind: 'display', id: 0, binary });
    await h.whenReady();
    process.kill(h.pid!, 'SIGTERM');
    assert.deepEqual(await h.whenEnded(), { status: null, signal: 'SIGTERM', reason: { type: 'crashed' } });
  });

  test('status and stderr lines become the end reason', async () => {
    // The last column: what whenReady()'s error says, the reason's detail included.
    const cases: [string, string, number, unknown, string][] = [
      ['s3', 'permission_denied', 3, { type: 'permission-denied' }, '(permission-denied)'],
      ['s4', 'display_not_found', 4, { type: 'not-found', what: 'display' }, '(not-found: no such display)'],
      ['s5', 'capture_error: no X', 5, { type: 'capture-error', description: 'no X' }, '(capture-error: no X)'],
      ['s1', 'Segmentation fault', 1, { type: 'crashed' }, '(crashed)'],
      ['s0', 'vesk-capture stopped: the window went away', 0, { type: 'stopped-by-service', message: 'the window went away' },
        '(stopped-by-service: the window went away)'],
    ];
    for (const [name, line, status, reason, said] of cases) {
      const binary = writeScript(dir, name, `printf '%s\\n' '${line}' >&2\nexit ${status}`);
      const h = startStream({ kind: 'display', id: 0, binary });
      const rejected = assert.rejects(
        h.whenReady(),
        (e: unknown) => e instanceof StreamEndedError && e.end.status === status && e.message.endsWith(said),
        name,
      );
      assert.deepEqual(await h.whenEnded(), { status, signal: null, reason });
      await rejected;
    }
  });

  test('the service stopping the capture', async () => {
    const binary = writeScript(
      dir,
      'service-stop',
      `printf 'READY 320x180@30 audio=0\\n' >&2\nsleep 0.1\nprintf 'vesk-capture stopped: X server connection lost\\n' >&2\nexit 0`,
    );
    const end = await startStream({ kind: 'display', id: 0, binary }).whenEnded();
    assert.deepEqual(end.reason, { type: 'stopped-by-service', message: 'X server connection lost' });
  });

  test('a binary that cannot be started ends with spawn-failed', async () => {
    const h = startStream({ kind: 'display', id: 0, binary: path.join(dir, 'no-such-binary') });
    const end = await h.whenEnded();
    assert.equal(end.status, null);
    assert.equal(end.reason.type, 'spawn-failed');
    assert.ok(end.reason.type === 'spawn-failed' && end.reason.error instanceof SpawnError && end.reason.error.errno === 'ENOENT');
    assert.equal(h.pid, undefined);
    assert.deepEqual(await h.stop(), end);
    // The caller awaiting the start learns why from the message, and the SpawnError is its cause.
    await assert.rejects(h.whenReady(), (e: unknown) => {
      assert.ok(e instanceof StreamEndedError && end.reason.type === 'spawn-failed');
      assert.equal(e.cause, end.reason.error);
      assert.match(e.message, /\(spawn-failed: cannot start .*no-such-binary \(from the binary option\): .*ENOENT/);
      return true;
    });
  });

  test('frames(): iterates, throws the stream error, finishes at the end', async () => {
    const frame = (n: number): number[] => [1, 1, 0, 0, 0, n];
    const good = writeScript(dir, 'three-frames', `printf '${bytes([...frame(1), ...frame(2), ...frame(3)])}'\nexit 0`);
    const seen: number[] = [];
    for await (const f of startStream({ kind: 'display', id: 0, binary: good }).frames()) seen.push(f[0]);
    assert.deepEqual(seen, [1, 2, 3]);

    const bad = writeScript(dir, 'frame-then-garbage', `printf '${bytes([...frame(9), 0, 0, 0, 0, 0])}'\nexec cat >/dev/null`);
    const got: number[] = [];
    await assert.rejects(async () => {
      for await (const f of startStream({ kind: 'display', id: 0, binary: bad }).frames()) got.push(f[0]);
    }, PacketFormatError);
    assert.deepEqual(got, [9]);
  });

  test('frames(): a slow consumer holds the child back instead of queueing without bound', async () => {
    // 200 frames of 64 KiB: far more than the pipe holds, so the writer must wait for the reader.
    const binary = writeScript(
      dir,
      'flood',
      `exec node -e "const h=Buffer.from([1,0,0,1,0]);const p=Buffer.alloc(65536,7);let i=0;(function w(){while(i<200){i++;if(!process.stdout.write(Buffer.concat([h,p]))){process.stdout.once('drain',w);return}}})()"`,
    );
    const h = startStream({ kind: 'display', id: 0, binary });
    const it = h.frames({ highWaterMark: 2 });
    let emitted = 0;
    h.on('frame', () => emitted++);
    const first = await it.next();
    assert.equal(first.done, false);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(emitted < 100, `only some frames were read while the consumer waited (${emitted})`);
    let count = 1;
    for (;;) {
      const r = await it.next();
      if (r.done) break;
      assert.equal(r.value.length, 65536);
      count++;
    }
    assert.equal(count, 200);
    assert.equal((await h.whenEnded()).status, 0);
  });
  test('frames(): leaving the loop while reading is paused lets the stream run on to its end', async () => {
    // 50 frames of 64 KiB: more than the pipe holds, so the stand-in finishes only if the client reads on.
    const binary = writeScript(
      dir,
      'flood-then-exit',
      `exec node -e "const h=Buffer.from([1,0,0,1,0]);const p=Buffer.alloc(65536,7);let i=0;(function w(){while(i<50){i++;if(!process.stdout.write(Buffer.concat([h,p]))){process.stdout.once('drain',w);return}}})()"`,
    );
    const h = startStream({ kind: 'display', id: 0, binary });
    try {
      let emitted = 0;
      h.on('frame', () => emitted++);
      const it = h.frames({ highWaterMark: 1 });
      assert.equal((await it.next()).done, false);
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(emitted < 50, `reading paused while the consumer waited (${emitted})`);
      assert.deepEqual(await it.return!(), { value: undefined, done: true });
      assert.equal(h.listenerCount('frame'), 1, "only the test's own listener is left");
      await waitFor('the stream to end by itself', () => h.ended !== null, 5000);
      assert.equal(emitted, 50);
      assert.equal(h.ended?.status, 0);
      assert.deepEqual(await it.next(), { value: undefined, done: true });
    } finally {
      await h.stop();
    }
  });

  test('frames(): reading pauses as soon as highWaterMark frames wait, not one frame later', async () => {
    // Frames come one by one, far apart, so each arrives in a chunk of its own and a pause shows frame by frame.
    const done = path.join(dir, 'paced-done');
    const frames = [1, 2, 3, 4, 5, 6].map((n) => `printf '${bytes([1, 1, 0, 0, 0, n])}'\nsleep 0.15\n`).join('');
    const binary = writeScript(dir, 'paced', `${frames}touch '${done}'\nexec cat >/dev/null`);
    const h = startStream({ kind: 'display', id: 0, binary });
    try {
      let emitted = 0;
      h.on('frame', () => emitted++);
      const it = h.frames({ highWaterMark: 2 });
      assert.equal((await it.next()).value?.[0], 1);
      await waitFor('the stand-in to write every frame', () => fs.existsSync(done));
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(emitted, 3, 'the frame handed to next() and two waiting; the rest stays in the pipe');
      const rest: number[] = [];
      for (let i = 0; i < 5; i++) rest.push((await it.next()).value![0]);
      assert.deepEqual(rest, [2, 3, 4, 5, 6], 'nothing lost: reading resumes as the consumer catches up');
    } finally {
      await h.stop();
    }
  });
});

describe('listSources against scripted stand-ins', () => {
  test('a well-formed line', async () => {
    const binary = writeScript(
      dir,
      'list-ok',
      `[ "$1" = list ] || exit 9\nprintf '%s\\n' '{"ok":true,"permissionDenied":false,"error":"","sources":[{"id":18446744073709551615,"kind":"display","title":"Display 1","app":"","width":2,"height":2,"thumb":""}]}'`,
    );
    const r = await listSources({ binary });
    assert.ok(r.ok);
    assert.equal(r.sources[0].id, '18446744073709551615');
  });

  test('garbage, a non-zero exit, a signal, a hang and a missing binary are typed rejections', async () => {
    await assert.rejects(listSources({ binary: writeScript(dir, 'list-garbage', 'echo hello') }), ListFormatError);
    await assert.rejects(listSources({ binary: writeScript(dir, 'list-empty', 'exit 0') }), /no output/);
    await assert.rejects(
      listSources({ binary: writeScript(dir, 'list-exit', 'echo broken >&2\nexit 3') }),
      (e: unknown) => e instanceof ListExitError && e.status === 3 && e.signal === null && e.stderr === 'broken\n',
    );
    await assert.rejects(
      listSources({ binary: writeScript(dir, 'list-signal', 'kill -SEGV $$') }),
      (e: unknown) => e instanceof ListExitError && e.signal === 'SIGSEGV',
    );
    const t0 = Date.now();
    await assert.rejects(listSources({ binary: writeScript(dir, 'list-hang', 'exec sleep 30'), timeoutMs: 300 }), ListTimeoutError);
    assert.ok(Date.now() - t0 < 5000);
    await assert.rejects(
      listSources({ binary: path.join(dir, 'missing') }),
      (e: unknown) => e instanceof SpawnError && e.errno === 'ENOENT',
    );
    await assert.rejects(listSources({ binary: 'x', timeoutMs: 0 }), InvalidOptionError);
  });

  test('the binary: the option, else $VESK_CAPTURE_PATH, else PATH; a failure says which was tried', async () => {
    const answering = (directory: string, name: string, word: string): string =>
      writeScript(directory, name, `printf '{"ok":false,"permissionDenied":false,"error":"${word}","sources":[]}\\n'`);
    const onPath = path.join(dir, 'lookup-bin');
    fs.mkdirSync(onPath, { recursive: true });
    answering(onPath, 'vesk-capture', 'path');
    const named = answering(dir, 'lookup-named', 'variable');
    const given = answering(dir, 'lookup-given', 'option');
    const env = { PATH: `${onPath}:${process.env.PATH ?? ''}` };
    assert.equal((await listSources({ env })).error, 'path');
    assert.equal((await listSources({ env: { ...env, VESK_CAPTURE_PATH: named } })).error, 'variable');
    assert.equal((await listSources({ binary: given, env: { ...env, VESK_CAPTURE_PATH: named } })).error, 'option');

    const missing = path.join(dir, 'lookup-missing');
    const cases: { name: string; options: { binary?: string; env: NodeJS.ProcessEnv }; said: string }[] = [
      { name: 'option', options: { binary: missing, env }, said: '(from the binary option)' },
      { name: 'variable', options: { env: { ...env, VESK_CAPTURE_PATH: missing } }, said: '(from $VESK_CAPTURE_PATH)' },
      { name: 'PATH', options: { env: { PATH: missing } }, said: `(looked up on PATH=${missing}; no binary option` },
    ];
    for (const c of cases) {
      await assert.rejects(listSources(c.options), (e: unknown) => e instanceof SpawnError && e.message.includes(c.said), c.name);
      const end = await startStream({ kind: 'display', id: 0, ...c.options }).whenEnded();
      assert.ok(end.reason.type === 'spawn-failed' && end.reason.error.message.includes(c.said), `${c.name}: ${JSON.stringify(end.reason)}`);
    }
  });

  test('the platform package: after the option and $VESK_CAPTURE_PATH, before PATH; each place passed over is named', async () => {
    // An installed project: the client (as compiled) and, beside it, the platform package npm would have installed.
    const project = path.join(dir, 'installed');
    const client = path.join(project, 'node_modules', 'vesk-capture-client');
    fs.cpSync(path.join(packageRoot, 'dist', 'src'), path.join(client, 'dist', 'src'), { recursive: true });
    fs.copyFileSync(path.join(packageRoot, 'package.json'), path.join(client, 'package.json'));
    const platform = path.join(project, 'node_modules', platformPackageName());
    fs.mkdirSync(path.join(platform, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(platform, 'package.json'), JSON.stringify({ name: platformPackageName(), version: '0.0.0' }));
    const answering = (directory: string, name: string, word: string): string =>
      writeScript(directory, name, `printf '{"ok":false,"permissionDenied":false,"error":"${word}","sources":[]}\\n'`);
    const onPath = path.join(dir, 'platform-path');
    fs.mkdirSync(onPath, { recursive: true });
    answering(onPath, 'vesk-capture', 'path');
    const named = answering(dir, 'platform-named', 'variable');
    const given = answering(dir, 'platform-given', 'option');
    // listSources and a stream's end, from a process that loads the installed client: the error word, else the message.
    const run = (options: { binary?: string; env: NodeJS.ProcessEnv }): { list: string; stream: string } => {
      const script = `
        const { listSources, startStream } = require('vesk-capture-client');
        const options = JSON.parse(process.argv[1]);
        (async () => {
          const list = await listSources(options).then((r) => r.error, (e) => e.message);
          // A stand-in answers as list does, which is no packet stream: its error is not what is looked at.
          const end = await startStream({ kind: 'display', id: 0, ...options }).on('error', () => {}).whenEnded();
          const stream = end.reason.type === 'spawn-failed' ? end.reason.error.message : end.reason.type;
          console.log(JSON.stringify({ list, stream }));
        })();`;
      return JSON.parse(execFileSync(process.execPath, ['-e', script, JSON.stringify(options)], { cwd: project, encoding: 'utf8' }));
    };
    const env = { PATH: `${onPath}:${process.env.PATH ?? ''}` };
    const noTool = { PATH: path.join(dir, 'platform-empty') };
    const packaged = path.join(platform, 'bin', 'vesk-capture');

    // Without its binary the package is passed over: PATH is next, and a failure there names all three.
    assert.equal(run({ env }).list, 'path');
    const without = run({ env: noTool });
    for (const said of [without.list, without.stream]) {
      assert.ok(said.includes(`(looked up on PATH=${noTool.PATH}; no binary option, no $VESK_CAPTURE_PATH, `), said);
      assert.ok(said.includes(`the package ${platformPackageName()} installed at ${platform} without bin/vesk-capture)`), said);
    }

    answering(path.join(platform, 'bin'), 'vesk-capture', 'package');
    assert.equal(run({ env }).list, 'package', 'the package before PATH');
    assert.equal(run({ env: noTool }).list, 'package', 'the package with no tool on PATH at all');
    assert.equal(run({ env: { ...env, VESK_CAPTURE_PATH: named } }).list, 'variable', '$VESK_CAPTURE_PATH before the package');
    assert.equal(run({ binary: given, env: { ...env, VESK_CAPTURE_PATH: named } }).list, 'option', 'the option first');

    // A package binary that cannot run is reported as the package's; the client does not fall through to PATH.
    fs.chmodSync(packaged, 0o644);
    const broken = run({ env });
    for (const said of [broken.list, broken.stream]) {
      assert.ok(said.includes(`cannot start ${packaged} (from the package ${platformPackageName()}): `) && said.includes('EACCES'), said);
    }

    fs.rmSync(platform, { recursive: true });
    const gone = run({ env: noTool });
    assert.ok(gone.list.endsWith(`; no binary option, no $VESK_CAPTURE_PATH, the package ${platformPackageName()} not installed): spawn vesk-capture ENOENT`), gone.list);
  });

  test('the environment given is the one the child sees', async () => {
    const binary = writeScript(
      dir,
      'list-env',
      `printf '{"ok":false,"permissionDenied":false,"error":"%s","sources":[]}\\n' "$VESK_TEST_MARK"`,
    );
    const r = await listSources({ binary, env: { VESK_TEST_MARK: 'from-env', PATH: process.env.PATH } });
    assert.deepEqual(r, { ok: false, permissionDenied: false, error: 'from-env', sources: [] });
  });
});

describe('the owner going away', () => {
  test('process.exit() in the owner kills a child that would outlive it', async () => {
    // The stand-in ignores the end of stdin, so only the exit hook can end it.
    const binary = writeScript(dir, 'immortal', `printf 'READY 320x180@30 audio=0\\n' >&2\nexec sleep 60 </dev/null`);
    const script = `
      const { startStream } = require(${JSON.stringify(path.join(packageRoot, 'dist/src/index.js'))});
      const h = startStream({ kind: 'display', id: 0, binary: ${JSON.stringify(binary)} });
      h.on('ready', () => console.log(h.pid));
      process.stdin.once('data', () => process.exit(0));`;
    const owner = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    const pid = await new Promise<number>((resolve) => owner.stdout.once('data', (d: Buffer) => resolve(Number(d.toString()))));
    assert.ok(processAlive(pid), 'the child runs while its owner does');
    const exited = new Promise((r) => owner.once('exit', r));
    owner.stdin.write('go\n');
    await exited;
    await waitFor('the child to be gone', () => !processAlive(pid), 3000);
  });
});
