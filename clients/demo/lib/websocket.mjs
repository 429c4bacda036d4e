// The page's WebSocket, on the `ws` package: the handshake, framing, message
// size limit, UTF-8 checks and closing handshake are its. What this adds is a
// bound on what a page can make the server hold by sending without reading.
// A reply (a pong, an answer to a command) that cannot go straight to the
// kernel, because the socket already holds unsent data, waits in memory; it
// is counted until written. A page with maxPendingReplies of them waiting is
// not reading: it is closed with 1008 (policy violation) and no longer read
// from. The bound counts replies, not bytes: each waiting write costs a few
// hundred bytes of bookkeeping, far more than a 40-byte answer itself, and a
// byte cap would have to sit above the megabytes of video and audio that a
// slow page may legitimately leave unsent (see session.mjs).

import { EventEmitter } from 'node:events';
import { WebSocket, WebSocketServer } from 'ws';

// The page only ever sends small JSON commands; anything larger is a fault.
export const DEFAULT_MAX_MESSAGE = 64 * 1024;
// A page sends a command now and then and never pings, so even one that is
// far behind on reading its stream has a reply or two waiting, not 64.
export const DEFAULT_MAX_PENDING_REPLIES = 64;
// A peer that never answers our close must not keep the socket open.
const CLOSE_TIMEOUT_MS = 2000;

// One accepted connection. Events: 'message' (data, isBinary), 'pong',
// 'drain' (the socket's buffer has emptied), 'overrun' (closing it: the page
// sent past maxPendingReplies), 'close' (code, reason), once.
// send*() return false once the connection is closing.
export class PageSocket extends EventEmitter {
  constructor(ws, socket, { maxPendingReplies = DEFAULT_MAX_PENDING_REPLIES } = {}) {
    super();
    this.ws = ws;
    this.maxPendingReplies = maxPendingReplies;
    this.pendingReplies = 0;
    this.pendingSent = () => this.pendingReplies--;
    // Protocol errors are answered by ws itself with the right close code.
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      // Frames parsed after a close are not acted on.
      if (this.open) this.emit('message', data, isBinary);
    });
    ws.on('ping', (data) => {
      const waits = this.#mayReply();
      if (waits !== null) ws.pong(data, false, waits ? this.pendingSent : undefined);
    });
    ws.on('pong', (data) => this.emit('pong', data));
    ws.on('close', (code, reason) => this.emit('close', code, reason.toString('utf8')));
    socket.on('drain', () => this.emit('drain'));
  }

  // Bytes accepted for sending that the kernel has not yet taken.
  get bufferedAmount() {
    return this.ws.bufferedAmount;
  }

  get open() {
    return this.ws.readyState === WebSocket.OPEN;
  }

  sendJSON(value) {
    if (!this.open) return false;
    this.ws.send(JSON.stringify(value));
    return true;
  }

  // Sends one binary message made of several buffers.
  sendBinary(parts) {
    if (!this.open) return false;
    this.ws.send(Array.isArray(parts) ? Buffer.concat(parts) : parts);
    return true;
  }

  // Answers something the page sent, unless the page is not reading.
  reply(value) {
    const waits = this.#mayReply();
    if (waits === null) return false;
    this.ws.send(JSON.stringify(value), waits ? this.pendingSent : undefined);
    return true;
  }

  ping() {
    if (this.open) this.ws.ping();
  }

  close(code = 1000, reason = '') {
    this.ws.close(code, reason);
  }

  terminate() {
    this.ws.terminate();
  }

  // null: no reply (closed, or closing now for not reading); true: the reply
  // will wait in memory and is counted, its write's callback (the bytes
  // reached the kernel, or the socket failed) uncounts it; false: it goes
  // straight out.
  #mayReply() {
    if (!this.open) return null;
    if (this.ws.bufferedAmount === 0) return false;
    if (this.pendingReplies < this.maxPendingReplies) {
      this.pendingReplies++;
      return true;
    }
    this.emit('overrun');
    this.ws.close(1008, 'not reading');
    this.ws.pause();
    return null;
  }
}

// Completes the handshake of 'upgrade' events; calls onOpen(PageSocket) for
// each, or answers a bad request itself (400, 405) and calls nothing.
export function makeUpgrader({ maxMessage = DEFAULT_MAX_MESSAGE, maxPendingReplies } = {}) {
  const wss = new WebSocketServer({
    noServer: true,
    clientTracking: false,
    maxPayload: maxMessage,
    perMessageDeflate: false,
    // Pongs go through PageSocket, which counts them with the other replies.
    autoPong: false,
    closeTimeout: CLOSE_TIMEOUT_MS,
  });
  return (req, socket, head, onOpen) => {
    wss.handleUpgrade(req, socket, head, (ws) => onOpen(new PageSocket(ws, socket, { maxPendingReplies })));
  };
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
