// A minimal server side of the WebSocket protocol (RFC 6455): the handshake,
// framing with masked client frames, fragmentation, ping/pong and the closing
// handshake. Enough for one local page; no extensions, no subprotocols.

import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export const OP_CONTINUATION = 0x0;
export const OP_TEXT = 0x1;
export const OP_BINARY = 0x2;
export const OP_CLOSE = 0x8;
export const OP_PING = 0x9;
export const OP_PONG = 0xa;

// The page only ever sends small JSON commands; anything larger is a fault.
export const DEFAULT_MAX_MESSAGE = 64 * 1024;

export function acceptKey(key) {
  return createHash('sha1').update(key + GUID).digest('base64');
}

// Checks the headers of an upgrade request; returns the accept key or an
// error text for a 400 answer.
export function checkUpgrade(req) {
  if (req.method !== 'GET') return { error: 'method must be GET' };
  const upgrade = String(req.headers.upgrade || '').toLowerCase();
  if (upgrade !== 'websocket') return { error: 'not a websocket upgrade' };
  const connection = String(req.headers.connection || '').toLowerCase();
  if (!connection.split(',').some((t) => t.trim() === 'upgrade')) return { error: 'connection must include upgrade' };
  if (req.headers['sec-websocket-version'] !== '13') return { error: 'unsupported websocket version' };
  const key = req.headers['sec-websocket-key'];
  if (typeof key !== 'string' || Buffer.from(key, 'base64').length !== 16) return { error: 'bad websocket key' };
  return { accept: acceptKey(key) };
}

// Builds the header of one unmasked server frame.
export function frameHeader(opcode, length, fin = true) {
  const first = (fin ? 0x80 : 0) | opcode;
  if (length < 126) return Buffer.from([first, length]);
  if (length < 0x10000) {
    const h = Buffer.alloc(4);
    h[0] = first;
    h[1] = 126;
    h.writeUInt16BE(length, 2);
    return h;
  }
  const h = Buffer.alloc(10);
  h[0] = first;
  h[1] = 127;
  h.writeBigUInt64BE(BigInt(length), 2);
  return h;
}

export class ProtocolError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Incremental parser of client frames. push() takes bytes as they arrive and
// returns the complete frames found so far: {fin, opcode, payload}.
export class FrameParser {
  constructor({ maxMessage = DEFAULT_MAX_MESSAGE, requireMask = true } = {}) {
    this.maxMessage = maxMessage;
    this.requireMask = requireMask;
    this.chunks = [];
    this.buffered = 0;
  }

  push(data) {
    this.chunks.push(data);
    this.buffered += data.length;
    const frames = [];
    for (;;) {
      const frame = this.#next();
      if (!frame) break;
      frames.push(frame);
    }
    return frames;
  }

  #peek(n) {
    if (this.chunks.length > 1) {
      this.chunks = [Buffer.concat(this.chunks)];
    }
    return this.chunks[0].subarray(0, n);
  }

  #next() {
    if (this.buffered < 2) return null;
    const head = this.#peek(14);
    const fin = (head[0] & 0x80) !== 0;
    if (head[0] & 0x70) throw new ProtocolError(1002, 'reserved bits set');
    const opcode = head[0] & 0x0f;
    const masked = (head[1] & 0x80) !== 0;
    let length = head[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (head.length < 4) return null;
      length = head.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (head.length < 10) return null;
      const big = head.readBigUInt64BE(2);
      if (big > BigInt(this.maxMessage)) throw new ProtocolError(1009, 'frame too large');
      length = Number(big);
      offset = 10;
    }
    if (opcode >= 0x8) {
      if (!fin) throw new ProtocolError(1002, 'fragmented control frame');
      if (length > 125) throw new ProtocolError(1002, 'control frame too large');
    } else if (opcode !== OP_CONTINUATION && opcode !== OP_TEXT && opcode !== OP_BINARY) {
      throw new ProtocolError(1002, 'unknown opcode');
    }
    if (this.requireMask && !masked) throw new ProtocolError(1002, 'client frame not masked');
    if (length > this.maxMessage) throw new ProtocolError(1009, 'frame too large');
    const maskLength = masked ? 4 : 0;
    const total = offset + maskLength + length;
    if (this.buffered < total) return null;
    const all = this.#peek(total);
    const payload = Buffer.from(all.subarray(offset + maskLength, total));
    if (masked) {
      const mask = all.subarray(offset, offset + 4);
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    }
    this.chunks[0] = this.chunks[0].subarray(total);
    this.buffered -= total;
    return { fin, opcode, payload };
  }
}

// One accepted connection. Events: 'message' (data: Buffer, isBinary),
// 'close' (code, reason), once. send*() return false once closed.
export class WebSocketConnection extends EventEmitter {
  constructor(socket, { maxMessage = DEFAULT_MAX_MESSAGE, head = null } = {}) {
    super();
    this.socket = socket;
    this.parser = new FrameParser({ maxMessage });
    this.maxMessage = maxMessage;
    this.fragments = null;
    this.closed = false;
    this.closeSent = false;
    socket.setNoDelay(true);
    socket.on('data', (data) => this.#onData(data));
    socket.on('close', () => this.#finish(1006, ''));
    // The HTTP server leaves sockets half-open; a peer that only sends FIN
    // has gone all the same.
    socket.on('end', () => {
      this.#finish(1006, '');
      socket.end();
    });
    socket.on('error', () => this.#finish(1006, ''));
    socket.on('drain', () => this.emit('drain'));
    // Bytes that came with the upgrade request; handled once listeners exist.
    if (head && head.length) process.nextTick(() => this.#onData(head));
  }

  // Bytes accepted by send() that the kernel has not yet taken.
  get bufferedAmount() {
    return this.socket.writableLength;
  }

  get open() {
    return !this.closed && !this.closeSent;
  }

  sendText(text) {
    return this.#send(OP_TEXT, [Buffer.from(text, 'utf8')]);
  }

  sendJSON(value) {
    return this.sendText(JSON.stringify(value));
  }

  // Sends one binary message made of several buffers, without joining them.
  sendBinary(parts) {
    return this.#send(OP_BINARY, Array.isArray(parts) ? parts : [parts]);
  }

  ping(payload = Buffer.alloc(0)) {
    return this.#send(OP_PING, [payload]);
  }

  close(code = 1000, reason = '') {
    if (this.closed) return;
    if (!this.closeSent) {
      const body = Buffer.alloc(2 + Buffer.byteLength(reason));
      body.writeUInt16BE(code, 0);
      body.write(reason, 2);
      this.#write(OP_CLOSE, [body]);
      this.closeSent = true;
    }
    // A peer that never answers the close must not keep the socket open.
    this.closeTimer = setTimeout(() => this.socket.destroy(), 2000);
    this.closeTimer.unref();
  }

  terminate() {
    this.socket.destroy();
  }

  #send(opcode, parts) {
    if (!this.open) return false;
    this.#write(opcode, parts);
    return true;
  }

  #write(opcode, parts) {
    const length = parts.reduce((n, p) => n + p.length, 0);
    const socket = this.socket;
    if (socket.destroyed || !socket.writable) return;
    socket.cork();
    socket.write(frameHeader(opcode, length));
    for (const p of parts) if (p.length) socket.write(p);
    socket.uncork();
  }

  #onData(data) {
    if (this.closed) return;
    let frames;
    try {
      frames = this.parser.push(data);
    } catch (err) {
      this.#fail(err.code || 1002, err.message);
      return;
    }
    for (const frame of frames) {
      if (this.closed) return;
      this.#onFrame(frame);
    }
  }

  #onFrame({ fin, opcode, payload }) {
    switch (opcode) {
      case OP_PING:
        this.#send(OP_PONG, [payload]);
        return;
      case OP_PONG:
        this.emit('pong', payload);
        return;
      case OP_CLOSE: {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        const reason = payload.length > 2 ? payload.subarray(2).toString('utf8') : '';
        if (!this.closeSent) {
          this.#write(OP_CLOSE, payload.length >= 2 ? [payload.subarray(0, 2)] : []);
          this.closeSent = true;
        }
        this.socket.end();
        this.#finish(code, reason);
        return;
      }
      case OP_CONTINUATION:
        if (!this.fragments) return this.#fail(1002, 'continuation without a start');
        this.fragments.parts.push(payload);
        this.fragments.length += payload.length;
        if (this.fragments.length > this.maxMessage) return this.#fail(1009, 'message too large');
        if (fin) {
          const { opcode: first, parts } = this.fragments;
          this.fragments = null;
          this.#deliver(first, Buffer.concat(parts));
        }
        return;
      default:
        if (this.fragments) return this.#fail(1002, 'new message inside a fragmented one');
        if (!fin) {
          this.fragments = { opcode, parts: [payload], length: payload.length };
          return;
        }
        this.#deliver(opcode, payload);
    }
  }

  #deliver(opcode, payload) {
    if (opcode === OP_TEXT) {
      let text;
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(payload);
      } catch {
        this.#fail(1007, 'text is not UTF-8');
        return;
      }
      this.emit('message', text, false);
    } else {
      this.emit('message', payload, true);
    }
  }

  #fail(code, reason) {
    this.close(code, reason);
    this.socket.end();
    this.#finish(code, reason);
  }

  #finish(code, reason) {
    if (this.closed) return;
    this.closed = true;
    if (this.closeTimer) clearTimeout(this.closeTimer);
    this.emit('close', code, reason);
  }
}

// Completes the handshake on an 'upgrade' event and returns the connection,
// or answers 400 and returns null.
export function acceptUpgrade(req, socket, head, options) {
  const checked = checkUpgrade(req);
  if (checked.error) {
    rejectUpgrade(socket, 400, checked.error);
    return null;
  }
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\n' +
      'Upgrade: websocket\r\n' +
      'Connection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${checked.accept}\r\n\r\n`,
  );
  return new WebSocketConnection(socket, { ...options, head });
}

export function rejectUpgrade(socket, status, message) {
  const reasons = { 400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found', 503: 'Service Unavailable' };
  const body = `${message}\n`;
  socket.end(
    `HTTP/1.1 ${status} ${reasons[status] || 'Error'}\r\n` +
      'Content-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n` +
      'Connection: close\r\n\r\n' +
      body,
  );
}
