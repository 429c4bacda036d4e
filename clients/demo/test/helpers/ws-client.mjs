// A small WebSocket client for the tests (Node 20 has none built in): it
// speaks the client side with masked frames and can be told to stop reading
// or to withhold acknowledgements, to play a slow page.

import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { acceptKey, FrameParser, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT } from '../../lib/websocket.mjs';

export function maskedFrame(opcode, payload, { fin = true, mask = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const len = data.length;
  let head;
  if (len < 126) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, (mask ? 0x80 : 0) | len]);
  } else if (len < 0x10000) {
    head = Buffer.alloc(4);
    head[1] = (mask ? 0x80 : 0) | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[1] = (mask ? 0x80 : 0) | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (!mask) return Buffer.concat([head, data]);
  const key = randomBytes(4);
  const body = Buffer.from(data);
  for (let i = 0; i < body.length; i++) body[i] ^= key[i & 3];
  return Buffer.concat([head, key, body]);
}

// Opens a connection; resolves with {status, headers} and, on 101, a client.
export function connectRaw(port, { path = '/ws', host, origin } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      const head = buf.subarray(0, end).toString('latin1').split('\r\n');
      const status = Number(head[0].split(' ')[1]);
      const headers = {};
      for (const line of head.slice(1)) {
        const i = line.indexOf(':');
        headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
      }
      const rest = buf.subarray(end + 4);
      if (status !== 101) {
        socket.destroy();
        resolve({ status, headers, body: rest.toString() });
        return;
      }
      if (headers['sec-websocket-accept'] !== acceptKey(key)) {
        socket.destroy();
        reject(new Error('bad accept key'));
        return;
      }
      resolve({ status, headers, client: new TestClient(socket, rest) });
    };
    socket.on('data', onData);
    socket.on('error', reject);
    socket.write(
      `GET ${path} HTTP/1.1\r\n` +
        `Host: ${host ?? `127.0.0.1:${port}`}\r\n` +
        'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        (origin === null ? '' : `Origin: ${origin ?? `http://127.0.0.1:${port}`}\r\n`) +
        '\r\n',
    );
  });
}

export async function connect(port, options) {
  const r = await connectRaw(port, options);
  if (r.status !== 101) throw new Error(`upgrade refused: ${r.status}`);
  return r.client;
}

function parseJSON(bytes) {
  try {
    return JSON.parse(bytes);
  } catch {
    return null;
  }
}

class TestClient {
  constructor(socket, rest) {
    this.socket = socket;
    this.parser = new FrameParser({ requireMask: false, maxMessage: 64 << 20 });
    this.messages = []; // {text} or {binary}
    this.waiters = [];
    this.closed = null;
    this.pongs = [];
    this.pings = 0;
    this.answerPings = true;
    socket.on('data', (d) => this.#onData(d));
    socket.on('close', () => {
      if (!this.closed) this.closed = { code: 1006 };
      this.#wake();
    });
    socket.on('error', () => {});
    if (rest.length) this.#onData(rest);
  }

  #onData(d) {
    for (const f of this.parser.push(d)) {
      if (f.opcode === OP_TEXT) this.messages.push({ text: f.payload.toString(), json: parseJSON(f.payload) });
      else if (f.opcode === OP_BINARY) this.messages.push({ binary: f.payload });
      else if (f.opcode === OP_PONG) this.pongs.push(f.payload.toString());
      else if (f.opcode === OP_PING) {
        this.pings++;
        if (this.answerPings) this.socket.write(maskedFrame(OP_PONG, f.payload));
      }
      else if (f.opcode === OP_CLOSE) {
        this.closed = { code: f.payload.length >= 2 ? f.payload.readUInt16BE(0) : 1005 };
        this.socket.end();
      }
    }
    this.#wake();
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  send(value) {
    this.socket.write(maskedFrame(OP_TEXT, JSON.stringify(value)));
  }

  sendRaw(bytes) {
    this.socket.write(bytes);
  }

  // Waits until predicate(messages) returns something truthy.
  async waitFor(predicate, { timeoutMs = 5000, what = 'a message' } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = predicate(this.messages);
      if (found) return found;
      if (this.closed && !this.socket.readable) throw new Error(`closed while waiting for ${what}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, Math.min(left, 100));
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  waitForJSON(type, options) {
    return this.waitFor((m) => m.find((x) => x.json && x.json.type === type)?.json, { what: `"${type}"`, ...options });
  }

  frames() {
    return this.messages.filter((m) => m.binary && m.binary[0] === 1);
  }

  pauseReading() {
    this.socket.pause();
  }

  close(code = 1000) {
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code, 0);
    this.socket.write(maskedFrame(OP_CLOSE, body));
  }

  destroy() {
    this.socket.destroy();
  }

  // Sends FIN without a close frame and keeps reading.
  halfClose() {
    this.socket.end();
  }
}
