// The page's WebSocket end as the server uses it, against the tests' own raw
// client: framing both ways, fragments, pings, closing, and the close codes
// for what a client must not send.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { makeUpgrader } from '../lib/websocket.mjs';
import { connectRaw, maskedFrame, OP_BINARY, OP_CONTINUATION, OP_PING, OP_TEXT } from './helpers/ws-client.mjs';

async function echoServer(t, options) {
  const server = http.createServer();
  const events = [];
  const sockets = new Set();
  const upgrade = makeUpgrader(options);
  server.on('upgrade', (req, socket, head) => {
    sockets.add(socket);
    upgrade(req, socket, head, (ws) => {
      ws.on('message', (data, isBinary) => {
        events.push({ data: isBinary ? data : String(data), isBinary });
        if (isBinary) ws.sendBinary([Buffer.from('echo:'), data]);
        else ws.sendJSON(`echo:${data}`);
      });
      ws.on('close', (code) => events.push({ close: code }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    for (const s of sockets) s.destroy();
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  });
  return { port: server.address().port, events };
}

test('connection echoes, reassembles fragments, answers pings and closes cleanly', async (t) => {
  const { port, events } = await echoServer(t);
  const { client } = await connectRaw(port);
  client.send({ a: 1 });
  await client.waitFor((m) => m.length === 1);
  assert.equal(client.messages[0].json, 'echo:{"a":1}');

  client.sendRaw(maskedFrame(OP_TEXT, 'fir', { fin: false }));
  client.sendRaw(maskedFrame(OP_PING, 'p1')); // control frames may come between fragments
  client.sendRaw(maskedFrame(OP_CONTINUATION, 'st', { fin: false }));
  client.sendRaw(maskedFrame(OP_CONTINUATION, '!'));
  await client.waitFor((m) => m.length === 2);
  assert.equal(client.messages[1].json, 'echo:first!');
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

test('frames split into single bytes are put back together', async (t) => {
  const { port } = await echoServer(t);
  const { client } = await connectRaw(port);
  const bytes = Buffer.concat([maskedFrame(OP_TEXT, 'héllo'), maskedFrame(OP_BINARY, Buffer.alloc(300, 7))]);
  for (const b of bytes) {
    client.sendRaw(Buffer.from([b]));
    await new Promise((r) => setImmediate(r));
  }
  await client.waitFor((m) => m.length === 2);
  assert.equal(client.messages[0].json, 'echo:héllo');
  assert.equal(client.messages[1].binary.length, 5 + 300);
  assert.ok(client.messages[1].binary.subarray(5).every((v) => v === 7));
});

test('messages cross the 7, 16 and 64-bit length boundaries both ways', async (t) => {
  const { port } = await echoServer(t, { maxMessage: 1 << 20 });
  const { client } = await connectRaw(port);
  // The echo adds 5 bytes, so each size also lands the answer on the other
  // side of a boundary; the client checks every header is in its shortest form.
  const sizes = [0, 120, 121, 125, 126, 65530, 65531, 65535, 65536, 70000];
  for (const [i, n] of sizes.entries()) {
    const payload = Buffer.alloc(n, i + 1);
    client.sendRaw(maskedFrame(OP_BINARY, payload));
    await client.waitFor((m) => m.length === i + 1, { what: `echo of ${n} bytes` });
    const echoed = client.messages[i].binary;
    assert.equal(echoed.length, n + 5, `echo of ${n} bytes`);
    assert.ok(echoed.subarray(5).equals(payload), `echo of ${n} bytes`);
  }
});

test('what a client must not send closes the connection with the right code, nothing delivered', async (t) => {
  const { port, events } = await echoServer(t, { maxMessage: 100 });
  const reserved = maskedFrame(OP_TEXT, 'x');
  reserved[0] |= 0x40;
  const cases = [
    { what: 'an unmasked frame', bytes: maskedFrame(OP_TEXT, 'x', { mask: false }), code: 1002 },
    { what: 'a message over the limit', bytes: maskedFrame(OP_TEXT, 'x'.repeat(101)), code: 1009 },
    // The announced length alone is enough to refuse: no need to wait for the bytes.
    { what: 'a 64-bit length over the limit', bytes: Buffer.from([0x82, 0x80 | 127, 0, 0, 0, 1, 0, 0, 0, 0]), code: 1009 },
    {
      what: 'fragments that add up over the limit',
      bytes: Buffer.concat([maskedFrame(OP_TEXT, 'x'.repeat(60), { fin: false }), maskedFrame(OP_CONTINUATION, 'x'.repeat(60))]),
      code: 1009,
    },
    { what: 'reserved bits', bytes: reserved, code: 1002 },
    { what: 'a fragmented ping', bytes: maskedFrame(OP_PING, 'x', { fin: false }), code: 1002 },
    { what: 'an unknown opcode', bytes: maskedFrame(0x3, 'x'), code: 1002 },
    { what: 'a continuation without a start', bytes: maskedFrame(OP_CONTINUATION, 'x'), code: 1002 },
    { what: 'text that is not UTF-8', bytes: maskedFrame(OP_TEXT, Buffer.from([0xc3, 0x28])), code: 1007 },
  ];
  for (const { what, bytes, code } of cases) {
    const { client } = await connectRaw(port);
    client.sendRaw(bytes);
    await client.waitFor(() => client.closed, { what: `close after ${what}` });
    assert.equal(client.closed.code, code, what);
    assert.deepEqual(client.messages, [], what);
  }
  assert.equal(events.filter((e) => 'data' in e).length, 0);
});

test('a handshake without a proper key is answered 400', async (t) => {
  const { port } = await echoServer(t);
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
