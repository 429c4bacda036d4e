// A small WebSocket client for the tests (Node 20 has none built in): it
// speaks the client side with masked frames and can be told to stop reading
// or to withhold acknowledgements, to play a slow page.

import net from 'node:net';
import { createHash, randomBytes } from 'node:crypto';

export const OP_CONTINUATION = 0x0;
export const OP_TEXT = 0x1;
export const OP_BINARY = 0x2;
export const OP_CLOSE = 0x8;
export const OP_PING = 0x9;
export const OP_PONG = 0xa;

export function acceptKey(key) {
  return createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
}

// Reads the server's (unmasked) frames as they arrive: push() returns the
// complete ones, {fin, opcode, payload}. Checks what a client must: no mask,
// no reserved bits, lengths in their shortest form.
export class FrameReader {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  push(data) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, data]) : data;
    const frames = [];
    for (;;) {
      const b = this.buf;
      if (b.length < 2) break;
      if (b[0] & 0x70) throw new Error('reserved bits set');
      if (b[1] & 0x80) throw new Error('server frame masked');
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (b.length < 4) break;
        length = b.readUInt16BE(2);
        offset = 4;
        if (length < 126) throw new Error('16-bit length for a short frame');
      } else if (length === 127) {
        if (b.length < 10) break;
        length = Number(b.readBigUInt64BE(2));
        offset = 10;
        if (length < 0x10000) throw new Error('64-bit length for a short frame');
      }
      if (b.length < offset + length) break;
      frames.push({ fin: (b[0] & 0x80) !== 0, opcode: b[0] & 0x0f, payload: b.subarray(offset, offset + length) });
      this.buf = b.subarray(offset + length);
    }
    return frames;
  }
}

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
    this.parser = new FrameReader();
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
