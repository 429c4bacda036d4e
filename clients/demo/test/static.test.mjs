import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { parseStaticPath, resolveStatic } from '../lib/static.mjs';
import { createDemoServer } from '../lib/app.mjs';

const SECRET = 'top-secret-content-outside-the-folder';

// A page folder with an inside link, links out of it and a secret beside it.
function makeTree() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-demo-static-'));
  const root = path.join(base, 'public');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(root, 'index.html'), '<p>index</p>');
  fs.writeFileSync(path.join(root, 'app.js'), 'export {};');
  fs.writeFileSync(path.join(root, 'sub', 'page.css'), 'p{}');
  fs.writeFileSync(path.join(root, '.hidden'), SECRET);
  fs.writeFileSync(path.join(base, 'secret.txt'), SECRET);
  fs.mkdirSync(path.join(base, 'outside'));
  fs.writeFileSync(path.join(base, 'outside', 'file.txt'), SECRET);
  fs.symlinkSync(path.join(root, 'app.js'), path.join(root, 'alias.js'));
  fs.symlinkSync(path.join(base, 'secret.txt'), path.join(root, 'escape.txt'));
  fs.symlinkSync('../../secret.txt', path.join(root, 'sub', 'relative-escape.txt'));
  fs.symlinkSync(path.join(base, 'outside'), path.join(root, 'linked-dir'));
  return { base, root: fs.realpathSync(root) };
}

test('request paths: plain ones map to segments', () => {
  assert.deepEqual(parseStaticPath('/'), { segments: ['index.html'] });
  assert.deepEqual(parseStaticPath('/app.js?v=1'), { segments: ['app.js'] });
  assert.deepEqual(parseStaticPath('/sub/'), { segments: ['sub', 'index.html'] });
  assert.deepEqual(parseStaticPath('/a%20b.js'), { segments: ['a b.js'] });
});

test('request paths: traversal, encoded traversal, absolute and odd forms are refused', () => {
  for (const target of [
    '/../secret.txt',
    '/sub/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/%2E%2E/secret.txt',
    '/.%2e/secret.txt',
    '/..%2fsecret.txt',
    '/%2e%2e%2fsecret.txt',
    '/sub%2f..%2f..%2fsecret.txt',
    '/..%5csecret.txt',
    '/..\\secret.txt',
    '//etc/passwd',
    '/%2fetc%2fpasswd',
    'http://127.0.0.1/etc/passwd',
    '*',
    '/app.js%00.html',
    '/./app.js',
    '/.hidden',
    '/sub//page.css',
  ]) {
    const r = parseStaticPath(target);
    assert.ok(r.status === 403 || r.status === 400, `${target} gave ${JSON.stringify(r)}`);
  }
  assert.equal(parseStaticPath('/%E0%A4%A').status, 400);
});

test('resolution follows links only while they stay inside the folder', async () => {
  const { base, root } = makeTree();
  try {
    assert.equal((await resolveStatic(root, ['index.html'])).file, path.join(root, 'index.html'));
    assert.equal((await resolveStatic(root, ['alias.js'])).file, path.join(root, 'app.js'));
    assert.equal((await resolveStatic(root, ['sub', 'page.css'])).type, 'text/css; charset=utf-8');
    assert.equal((await resolveStatic(root, ['escape.txt'])).status, 403);
    assert.equal((await resolveStatic(root, ['sub', 'relative-escape.txt'])).status, 403);
    assert.equal((await resolveStatic(root, ['linked-dir', 'file.txt'])).status, 403);
    assert.equal((await resolveStatic(root, ['missing.js'])).status, 404);
    assert.equal((await resolveStatic(root, ['sub'])).status, 404);
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
});

// Sends the request target exactly as written (no client-side clean-up).
function rawGet(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, agent: false, headers });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the server serves its own files and refuses everything else over HTTP', async (t) => {
  const { base, root } = makeTree();
  const demo = await createDemoServer({
    port: 0,
    publicDir: root,
    log: () => {},
    listSources: async () => ({ ok: true, permissionDenied: false, error: '', sources: [] }),
    startStream: () => {
      throw new Error('not used');
    },
  });
  t.after(async () => {
    await demo.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  const index = await rawGet(demo.port, '/');
  assert.equal(index.status, 200);
  assert.equal(index.body, '<p>index</p>');
  assert.match(index.headers['content-security-policy'], /default-src 'self'/);
  const js = await rawGet(demo.port, '/alias.js');
  assert.equal(js.status, 200);
  assert.equal(js.headers['content-type'], 'text/javascript; charset=utf-8');

  for (const target of [
    '/../secret.txt',
    '/sub/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/%2e%2e%2fsecret.txt',
    '/..%2F..%2Fsecret.txt',
    '/..\\secret.txt',
    '//etc/passwd',
    '/%2fetc%2fpasswd',
    '/escape.txt',
    '/sub/relative-escape.txt',
    '/linked-dir/file.txt',
    '/.hidden',
    '/missing.js',
    '/sub',
  ]) {
    const r = await rawGet(demo.port, target);
    assert.ok(r.status === 403 || r.status === 404, `${target} gave ${r.status}`);
    assert.ok(!r.body.includes(SECRET), `${target} leaked the secret`);
  }

  // Another host name (a rebinding attack) gets nothing, not even the page.
  const foreign = await rawGet(demo.port, '/', { Host: `evil.example:${demo.port}` });
  assert.equal(foreign.status, 403);
  const post = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: demo.port, path: '/', method: 'POST', agent: false });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end('x');
  });
  assert.equal(post, 405);
});

test('the real page folder is served and the server source is not', async (t) => {
  const demo = await createDemoServer({
    port: 0,
    log: () => {},
    listSources: async () => ({ ok: true, permissionDenied: false, error: '', sources: [] }),
    startStream: () => {
      throw new Error('not used');
    },
  });
  t.after(() => demo.close());
  for (const file of ['/', '/app.js', '/audio-worklet.js', '/audio-ring.js', '/style.css']) {
    assert.equal((await rawGet(demo.port, file)).status, 200, file);
  }
  for (const target of ['/../server.mjs', '/%2e%2e/lib/app.mjs', '/..%2fpackage.json', '/../../../README.md']) {
    const r = await rawGet(demo.port, target);
    assert.ok(r.status === 403 || r.status === 404, `${target} gave ${r.status}`);
    assert.ok(!r.body.includes('createDemoServer') && !r.body.includes('"dependencies"'), `${target} leaked a file`);
  }
});
