import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { acceptKey, acceptUpgrade, frameHeader, FrameParser, OP_PING, OP_TEXT, OP_BINARY, OP_CONTINUATION } from '../lib/websocket.mjs';
import { connectRaw, maskedFrame } from './helpers/ws-client.mjs';

test('accept key matches the worked example of RFC 6455', () => {
  assert.equal(acceptKey('dGhlIHNhbXBsZSBub25jZQ=='), 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=');
});

test('frame headers use 7, 16 and 64-bit lengths at the boundaries', () => {
  assert.deepEqual([...frameHeader(OP_TEXT, 125)], [0x81, 125]);
  assert.deepEqual([...frameHeader(OP_BINARY, 126)], [0x82, 126, 0, 126]);
  assert.deepEqual([...frameHeader(OP_BINARY, 65535)], [0x82, 126, 0xff, 0xff]);
  assert.deepEqual([...frameHeader(OP_BINARY, 65536)], [0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0]);
  assert.deepEqual([...frameHeader(OP_TEXT, 3, false)], [0x01, 3]);
});

test('parser unmasks frames delivered one byte at a time', () => {
  const p = new FrameParser();
  const bytes = Buffer.concat([maskedFrame(OP_TEXT, 'héllo'), maskedFrame(OP_BINARY, Buffer.alloc(300, 7))]);
  const frames = [];
  for (const b of bytes) frames.push(...p.push(Buffer.from([b])));
  assert.equal(frames.length, 2);
  assert.equal(frames[0].opcode, OP_TEXT);
  assert.equal(frames[0].payload.toString(), 'héllo');
  assert.equal(frames[1].payload.length, 300);
  assert.ok(frames[1].payload.every((v) => v === 7));
});

test('parser reads 64-bit lengths', () => {
  const p = new FrameParser({ maxMessage: 1 << 20 });
  const frames = p.push(maskedFrame(OP_BINARY, Buffer.alloc(70000, 1)));
  assert.equal(frames.length, 1);
  assert.equal(frames[0].payload.length, 70000);
});

test('parser refuses unmasked, oversized, reserved-bit and fragmented control frames', () => {
  assert.throws(() => new FrameParser().push(maskedFrame(OP_TEXT, 'x', { mask: false })), { code: 1002 });
  assert.throws(() => new FrameParser({ maxMessage: 100 }).push(maskedFrame(OP_TEXT, 'x'.repeat(101))), { code: 1009 });
  // The announced length alone is enough to refuse: no need to wait for the bytes.
  const huge = Buffer.from([0x82, 0x80 | 127, 0, 0, 0, 1, 0, 0, 0, 0]);
  assert.throws(() => new FrameParser().push(huge), { code: 1009 });
  const reserved = maskedFrame(OP_TEXT, 'x');
  reserved[0] |= 0x40;
  assert.throws(() => new FrameParser().push(reserved), { code: 1002 });
  assert.throws(() => new FrameParser().push(maskedFrame(OP_PING, 'x', { fin: false })), { code: 1002 });
  assert.throws(() => new FrameParser().push(maskedFrame(0x3, 'x')), { code: 1002 });
});

async function echoServer() {
  const server = http.createServer();
  const events = [];
  const sockets = new Set();
  server.on('upgrade', (req, socket, head) => {
    sockets.add(socket);
    const ws = acceptUpgrade(req, socket, head);
    if (!ws) return;
    ws.on('message', (data, isBinary) => {
      events.push({ data: isBinary ? data : String(data), isBinary });
      if (isBinary) ws.sendBinary([Buffer.from('echo:'), data]);
      else ws.sendText(`echo:${data}`);
    });
    ws.on('close', (code) => events.push({ close: code }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const stop = () => {
    for (const s of sockets) s.destroy();
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  };
  return { stop, port: server.address().port, events };
}

test('connection echoes, reassembles fragments, answers pings and closes cleanly', async (t) => {
  const { stop, port, events } = await echoServer();
  t.after(stop);
  const { client } = await connectRaw(port);
  client.send({ a: 1 });
  await client.waitFor((m) => m.length === 1);
  assert.equal(client.messages[0].text, 'echo:{"a":1}');

  client.sendRaw(maskedFrame(OP_TEXT, 'fir', { fin: false }));
  client.sendRaw(maskedFrame(OP_PING, 'p1')); // control frames may come between fragments
  client.sendRaw(maskedFrame(OP_CONTINUATION, 'st', { fin: false }));
  client.sendRaw(maskedFrame(OP_CONTINUATION, '!'));
  await client.waitFor((m) => m.length === 2);
  assert.equal(client.messages[1].text, 'echo:first!');
  assert.deepEqual(client.pongs, ['p1']);

  client.sendRaw(maskedFrame(OP_BINARY, Buffer.from([0, 1, 2])));
  await client.waitFor((m) => m.length === 3);
  assert.deepEqual([...client.messages[2].binary], [...Buffer.from('echo:'), 0, 1, 2]);

  client.close(4001);
  await client.waitFor(() => client.closed, { what: 'close' });
  assert.equal(client.closed.code, 4001);
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(events.at(-1), { close: 4001 });
});

test('invalid UTF-8 text closes the connection with 1007', async (t) => {
  const { stop, port, events } = await echoServer();
  t.after(stop);
  const { client } = await connectRaw(port);
  client.sendRaw(maskedFrame(OP_TEXT, Buffer.from([0xc3, 0x28])));
  await client.waitFor(() => client.closed, { what: 'close' });
  assert.equal(client.closed.code, 1007);
  assert.equal(events.filter((e) => 'data' in e).length, 0);
});

test('a handshake without a proper key is answered 400', async (t) => {
  const { stop, port } = await echoServer();
  t.after(stop);
  const status = await new Promise((resolve, reject) => {
    const req = http.request({
      port,
      host: '127.0.0.1',
      agent: false,
      path: '/',
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'short' },
    });
    req.on('response', (res) => resolve(res.statusCode));
    req.on('upgrade', () => resolve(101));
    req.on('error', reject);
    req.end();
  });
  assert.equal(status, 400);
});

