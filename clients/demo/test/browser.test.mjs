// The page in headless Chromium against a real capture on a private demo
// desktop: picker with thumbnails, live frames that change, the audio meter
// on the tone, drops counted while the page stalls, the capture ended on a
// switch, on Stop and when the page closes, refused traversal.
//
// Settings (environment): VESK_CAPTURE_BIN, VESK_TEST_WINDOW, VESK_CHROMIUM,
// VESK_DEMO_ARTIFACTS (screenshots; default clients/demo/test-artifacts).
// Without a built tool, Xvfb or Chromium the test is skipped, unless
// VESK_REQUIRE_BROWSER_TEST=1, when it fails instead.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { REPO, startDesktop } from './helpers/desktop.mjs';
import { childrenOf, cmdlineOf, pidAlive, waitUntil } from './helpers/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DEMO = path.resolve(here, '..');
const BINARY = path.resolve(process.env.VESK_CAPTURE_BIN || path.join(REPO, 'build', 'src', 'vesk-capture'));
const TEST_WINDOW = path.resolve(
  process.env.VESK_TEST_WINDOW || path.join(path.dirname(path.dirname(BINARY)), 'tools', 'test-window', 'vesk-test-window'),
);
const ARTIFACTS = path.resolve(process.env.VESK_DEMO_ARTIFACTS || path.join(DEMO, 'test-artifacts'));

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return null;
}

function findChromium() {
  if (process.env.VESK_CHROMIUM) return process.env.VESK_CHROMIUM;
  return onPath('chromium') || onPath('chromium-browser') || onPath('google-chrome');
}

function missing() {
  const why = [];
  if (!fs.existsSync(BINARY)) why.push(`no vesk-capture at ${BINARY}`);
  if (!fs.existsSync(TEST_WINDOW)) why.push(`no vesk-test-window at ${TEST_WINDOW}`);
  if (!findChromium()) why.push('no Chromium (set VESK_CHROMIUM)');
  for (const tool of ['Xvfb', 'openbox', 'pulseaudio']) if (!onPath(tool)) why.push(`no ${tool}`);
  return why;
}

const why = missing();
const skip = why.length > 0 && process.env.VESK_REQUIRE_BROWSER_TEST !== '1' ? why.join('; ') : false;

function rawGet(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, agent: false });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the demo page in Chromium on a real capture', { skip, timeout: 90000 }, async (t) => {
  assert.deepEqual(why, [], 'prerequisites');
  const started = Date.now();
  const step = (what) => process.stderr.write(`browser test: ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)\n`);
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const summary = {};

  // --- the desktop and the server -----------------------------------------
  const desktop = await startDesktop({ testWindow: TEST_WINDOW });
  t.after(() => desktop.stop());
  assert.ok(desktop.windows.length >= 2, `demo windows: ${desktop.windows}`);
  step(`desktop ${desktop.env.DISPLAY}, windows ${desktop.windows.join(' ')}`);

  const serverEnv = { ...process.env, ...desktop.env };
  const server = spawn(process.execPath, [path.join(DEMO, 'server.mjs'), '--port', '0', '--binary', BINARY], {
    env: serverEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let serverOut = '';
  let serverLog = '';
  server.stdout.on('data', (d) => (serverOut += d));
  server.stderr.on('data', (d) => (serverLog += d));
  const serverExit = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (server.exitCode === null && server.signalCode === null) {
      server.kill('SIGTERM');
      const timer = setTimeout(() => server.kill('SIGKILL'), 8000);
      await serverExit;
      clearTimeout(timer);
    }
    fs.writeFileSync(path.join(ARTIFACTS, 'server.log'), serverLog);
  });
  const m = await waitUntil(() => /http:\/\/127\.0\.0\.1:([0-9]+)\//.exec(serverOut), { what: 'the server address', timeoutMs: 10000 });
  const url = m[0];
  const port = Number(m[1]);
  step(`server ${url}`);

  // --- the browser: no display, no audio server of the desktop --------------
  const { chromium } = await import('playwright-core');
  const browserEnv = { ...process.env };
  for (const k of Object.keys(desktop.env)) delete browserEnv[k];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-demo-chromium-'));
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--mute-audio',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args,
    env: browserEnv,
    viewport: { width: 1400, height: 900 },
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') pageErrors.push(msg.text());
  });
  await page.goto(url);

  // --- the picker --------------------------------------------------------------
  const windowTile = (id) => page.locator(`.source[data-kind="window"][data-id="${id}"]`);
  await page.waitForSelector('#list-status[data-state="ok"]', { timeout: 15000 });
  for (const id of desktop.windows) {
    await windowTile(id).waitFor({ timeout: 5000 });
    const title = await windowTile(id).locator('.title').textContent();
    assert.ok(title.trim().length > 0, `window ${id} has a title`);
  }
  assert.ok((await page.locator('.source[data-kind="display"]').count()) >= 1, 'the display is listed');
  // Every thumbnail is a decoded JPEG image of a sensible size.
  const thumbs = await page.$$eval('.source img.thumb', (imgs) =>
    imgs.map((img) => ({ id: img.closest('.source').dataset.id, src: img.src.slice(0, 23), w: img.naturalWidth, h: img.naturalHeight, done: img.complete })),
  );
  for (const id of desktop.windows) {
    const th = thumbs.find((x) => x.id === id);
    assert.ok(th, `window ${id} has a thumbnail`);
    assert.equal(th.src, 'data:image/jpeg;base64,');
    assert.ok(th.done && th.w >= 100 && th.h >= 50, `thumbnail of ${id} decoded: ${th.w}x${th.h}`);
  }
  summary.sources = await page.$$eval('.source', (els) => els.map((e) => `${e.dataset.kind} ${e.dataset.id}: ${e.querySelector('.title').textContent}`));
  await page.screenshot({ path: path.join(ARTIFACTS, 'picker.png') });
  step(`picker shows ${summary.sources.length} sources`);

  // The refresh button asks the server again and rebuilds the grid.
  const [refreshed] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sources'),
    page.click('#refresh'),
  ]);
  assert.equal(refreshed.status(), 200);
  await page.waitForSelector('#list-status[data-state="ok"]');
  assert.equal(await windowTile(desktop.windows[0]).count(), 1);

  const meterBefore = await page.getAttribute('#meter', 'data-db');
  assert.equal(meterBefore, '-Infinity', 'the meter is silent before any stream');

  // --- a display first, then a window: one capture per page at a time ----------
  const capturePids = () => childrenOf(server.pid, 'vesk-capture').filter((pid) => cmdlineOf(pid)[1] === 'stream');
  const startedPid = (n) => {
    const pids = [...serverLog.matchAll(/stream started: \S+ \S+ \(pid ([0-9]+)\)/g)].map((x) => Number(x[1]));
    return pids[n];
  };
  await page.locator('.source[data-kind="display"]').first().click();
  await page.waitForSelector('#status[data-state="live"]', { timeout: 10000 });
  await page.waitForFunction(() => Number(document.getElementById('stat-frames').dataset.value) >= 3, null, { timeout: 10000 });
  const displayPid = await waitUntil(() => startedPid(0), { what: 'the display capture pid' });
  assert.deepEqual(capturePids(), [displayPid]);
  step(`display capture running as pid ${displayPid}`);

  const target = desktop.windows[0];
  await windowTile(target).click();
  await waitUntil(() => startedPid(1), { what: 'the window capture pid' });
  const windowPid = startedPid(1);
  await waitUntil(() => !pidAlive(displayPid), { what: 'the display capture to end' });
  await page.waitForSelector('#status[data-state="live"]', { timeout: 10000 });
  assert.deepEqual(capturePids(), [windowPid], 'only the window capture runs');
  step(`window ${target} capture running as pid ${windowPid}`);

  // --- frames arrive and change ------------------------------------------------
  await page.waitForFunction(() => Number(document.getElementById('stat-frames').dataset.value) >= 10, null, { timeout: 10000 });
  const snapshot = () =>
    page.evaluate(() => {
      const c = document.getElementById('view');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const colours = new Set();
      for (let i = 0; i < data.length; i += 4 * 97) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return {
        frames: Number(document.getElementById('stat-frames').dataset.value),
        png: c.toDataURL('image/png'),
        width: c.width,
        height: c.height,
        colours: colours.size,
      };
    });
  const a = await snapshot();
  await page.waitForTimeout(500);
  const b = await snapshot();
  assert.ok(b.frames > a.frames, `frame counter moved: ${a.frames} -> ${b.frames}`);
  assert.notEqual(a.png, b.png, 'the picture changed between snapshots');
  assert.ok(a.colours >= 2, 'the canvas is not blank');
  const size = await page.getAttribute('#stat-size', 'data-value');
  assert.equal(size, `${b.width}x${b.height}`);
  fs.writeFileSync(path.join(ARTIFACTS, 'frame-a.png'), Buffer.from(a.png.split(',')[1], 'base64'));
  fs.writeFileSync(path.join(ARTIFACTS, 'frame-b.png'), Buffer.from(b.png.split(',')[1], 'base64'));

  // --- the tone moves the meter ---------------------------------------------------
  await page.waitForFunction(() => Number(document.getElementById('meter').dataset.db) > -30, null, { timeout: 15000 });
  summary.meterDb = Number(await page.getAttribute('#meter', 'data-db'));
  const bar = await page.$eval('#meter-bar', (el) => el.getBoundingClientRect().width);
  assert.ok(bar > 0, 'the meter bar has a width');
  summary.audioMode = await page.textContent('#audio-mode');
  // The capture's timestamps give the offset of video against audio.
  await page.waitForFunction(() => document.getElementById('stat-av').dataset.value !== '', null, { timeout: 5000 });
  summary.avOffsetMs = Number(await page.getAttribute('#stat-av', 'data-value'));
  assert.ok(Number.isFinite(summary.avOffsetMs), `A/V offset ${summary.avOffsetMs}`);

  // Let the rate settle over two seconds, then read the figures off the page.
  await page.waitForTimeout(2000);
  summary.fps = Number(await page.getAttribute('#stat-fps', 'data-value'));
  summary.frames = Number(await page.getAttribute('#stat-frames', 'data-value'));
  summary.dropped = await page.textContent('#stat-dropped');
  summary.size = size;
  summary.status = await page.textContent('#status');
  assert.ok(summary.fps >= 10, `frame rate ${summary.fps}`);
  // The tool's own statistics (a packet a second) have reached the page.
  await page.waitForFunction(() => Number(document.getElementById('stat-tool').dataset.packets) >= 2, null, {
    timeout: 5000,
  });
  summary.tool = await page.textContent('#stat-tool');
  assert.match(summary.tool, /^frames skipped \d+, not encoded \d+; audio blocks dropped \d+ \(\d+\.\d\d s\)$/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'live.png') });
  step(`live: ${summary.fps} fps, ${summary.size}, ${summary.frames} frames, dropped ${summary.dropped}, tool: ${summary.tool}, meter ${summary.meterDb} dBFS, audio ${summary.audioMode}`);

  // --- a stalled page: the server drops frames and the page shows the count ---------
  const droppedBefore = Number(await page.getAttribute('#stat-dropped', 'data-server'));
  const framesBefore = Number(await page.getAttribute('#stat-frames', 'data-value'));
  await page.evaluate(() => {
    const until = performance.now() + 1500;
    while (performance.now() < until) {
      // Busy: no message is handled, no frame acknowledged.
    }
  });
  await page.waitForFunction((n) => Number(document.getElementById('stat-frames').dataset.value) >= n + 15, framesBefore, {
    timeout: 10000,
  });
  await page.waitForFunction((n) => Number(document.getElementById('stat-dropped').dataset.server) >= n + 10, droppedBefore, {
    timeout: 5000,
  });
  summary.droppedAfterStall = await page.textContent('#stat-dropped');
  await page.screenshot({ path: path.join(ARTIFACTS, 'after-stall.png') });
  step(`after a 1.5 s stall of the page: dropped ${summary.droppedAfterStall}`);

  // --- the Stop button ends the capture; a new pick starts another ----------------
  await page.click('#stop');
  await page.waitForSelector('#status[data-state="idle"]', { timeout: 5000 });
  await waitUntil(() => !pidAlive(windowPid), { what: `capture pid ${windowPid} to exit on Stop`, timeoutMs: 5000 });
  assert.deepEqual(capturePids(), []);
  // This time without the browser's own audio: the server names Chromium's
  // main process, and the tone (played by another process) still comes.
  await page.check('#exclude-page');
  await windowTile(desktop.windows[1]).click();
  const lastPid = await waitUntil(() => startedPid(2), { what: 'the third capture pid' });
  await page.waitForSelector('#status[data-state="live"]', { timeout: 10000 });
  await page.waitForFunction(() => Number(document.getElementById('stat-frames').dataset.value) >= 3, null, { timeout: 10000 });
  assert.deepEqual(capturePids(), [lastPid]);
  const excluded = Number(await page.getAttribute('#stat-audio-source', 'data-excluded'));
  assert.ok(excluded > 0, 'the page process is named');
  // (Debian's /usr/bin/chromium is a script that runs /usr/lib/chromium/chromium.)
  assert.equal(path.basename(fs.readlinkSync(`/proc/${excluded}/exe`)), 'chromium', 'it is the browser');
  await page.waitForFunction(() => Number(document.getElementById('meter').dataset.db) > -30, null, { timeout: 15000 });
  summary.excludedPid = excluded;
  step(`Stop ended pid ${windowPid}; window ${desktop.windows[1]} runs as pid ${lastPid}`);

  // --- closing the page ends the capture -------------------------------------------
  await page.close();
  await waitUntil(() => !pidAlive(lastPid), { what: `capture pid ${lastPid} to exit`, timeoutMs: 5000 });
  assert.deepEqual(capturePids(), []);
  step(`page closed: pid ${lastPid} gone`);

  // --- traversal is refused by the same running server ---------------------------
  for (const target of ['/../server.mjs', '/%2e%2e/package.json', '/..%2f..%2fREADME.md', '//etc/passwd', '/%2fetc%2fpasswd', '/../../../../etc/passwd']) {
    const r = await rawGet(port, target);
    assert.ok(r.status === 403 || r.status === 404, `${target} gave ${r.status}`);
    assert.ok(!r.body.includes('root:') && !r.body.includes('createDemoServer') && !r.body.includes('"dependencies"'), `${target} leaked`);
  }

  // --- shutdown: the server exits cleanly ------------------------------------------
  server.kill('SIGTERM');
  assert.deepEqual(await serverExit, { code: 0, signal: null });
  assert.deepEqual(pageErrors, [], 'no errors in the page');
  summary.seconds = (Date.now() - started) / 1000;
  fs.writeFileSync(path.join(ARTIFACTS, 'summary.json'), `${JSON.stringify(summary, null, 2)}\n`);
  process.stderr.write(`browser test: artifacts in ${ARTIFACTS}\n`);
});
