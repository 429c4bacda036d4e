// The demo's HTTP and WebSocket server, bound to the loopback address only.

import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeStaticHandler } from './static.mjs';
import { makeUpgrader, rejectUpgrade } from './websocket.mjs';
import { pageProcess } from './peer.mjs';
import { StreamSession } from './session.mjs';
import { allowedHost, allowedOrigin, parseStartRequest } from './validate.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_PUBLIC_DIR = path.join(here, '..', 'public');
export const DEFAULT_BINARY = path.resolve(here, '..', '..', '..', 'build', 'src', 'vesk-capture');
export const DEFAULT_PORT = 8137;
const HOST = '127.0.0.1';
const MAX_CONNECTIONS = 8;

const SECURITY_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
};

async function loadClient() {
  return import('vesk-capture-client');
}

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    ...SECURITY_HEADERS,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

// Identifiers go to the page as decimal text: a JavaScript number cannot hold
// every 64-bit value exactly.
export function pageListing(result) {
  const sources = Array.isArray(result && result.sources) ? result.sources : [];
  return {
    ok: Boolean(result && result.ok),
    permissionDenied: Boolean(result && result.permissionDenied),
    error: String((result && result.error) || ''),
    sources: sources.map((s) => ({
      id: String(s.id),
      kind: String(s.kind),
      title: String(s.title ?? ''),
      app: String(s.app ?? ''),
      width: Number(s.width) || 0,
      height: Number(s.height) || 0,
      thumb: typeof s.thumb === 'string' && s.thumb.startsWith('data:image/jpeg;base64,') ? s.thumb : '',
    })),
  };
}

function sendText(res, status, text, extra = {}) {
  res.writeHead(status, { ...SECURITY_HEADERS, ...extra, 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(`${text}\n`);
}

// Options: port (0 picks a free one), binary, env, publicDir, log, and for
// tests listSources/startStream in place of the client library's, heartbeatMs,
// maxPendingReplies (see websocket.mjs) and session (see session.mjs).
export async function createDemoServer(options = {}) {
  const log = options.log || ((line) => process.stderr.write(`vesk-demo: ${line}\n`));
  const binary = options.binary || DEFAULT_BINARY;
  const env = options.env || process.env;
  let { listSources, startStream } = options;
  if (!listSources || !startStream) {
    const client = await loadClient();
    listSources = listSources || client.listSources;
    startStream = startStream || client.startStream;
  }
  const serveStatic = await makeStaticHandler(options.publicDir || DEFAULT_PUBLIC_DIR);
  const sessions = new Set();
  const heartbeatMs = options.heartbeatMs ?? 15000;
  const upgrade = makeUpgrader({ maxPendingReplies: options.maxPendingReplies });
  let port = 0;
  let listing = null;
  let closing = null;

  // Pages that load at once share one run of the tool.
  function listOnce() {
    if (!listing) {
      listing = Promise.resolve()
        .then(() => listSources({ binary, env }))
        .finally(() => {
          listing = null;
        });
    }
    return listing;
  }

  async function onRequest(req, res) {
    if (!allowedHost(req.headers.host, port)) {
      sendText(res, 403, 'forbidden host');
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'method not allowed', { Allow: 'GET, HEAD' });
      return;
    }
    const pathname = req.url.split('?', 1)[0];
    if (pathname === '/api/sources') {
      try {
        const result = await listOnce();
        sendJSON(res, 200, pageListing(result));
      } catch (err) {
        log(`list failed: ${err.message}`);
        sendJSON(res, 502, { ok: false, permissionDenied: false, error: String(err.message), sources: [] });
      }
      return;
    }
    if (pathname === '/ws') {
      sendText(res, 426, 'upgrade required', { Upgrade: 'websocket' });
      return;
    }
    await serveStatic(req, res, SECURITY_HEADERS);
  }

  function onUpgrade(req, socket, head) {
    socket.on('error', () => socket.destroy());
    if (!allowedHost(req.headers.host, port)) return rejectUpgrade(socket, 403, 'forbidden host');
    if (!allowedOrigin(req.headers.origin, port)) return rejectUpgrade(socket, 403, 'forbidden origin');
    if (req.url !== '/ws') return rejectUpgrade(socket, 404, 'not found');
    if (closing || sessions.size >= MAX_CONNECTIONS) return rejectUpgrade(socket, 503, 'busy');
    const peer = { peerPort: socket.remotePort, serverPort: socket.localPort };
    upgrade(req, socket, head, (ws) => onPage(ws, peer));
  }

  function onPage(ws, peer) {
    const findPage = () => pageProcess(peer.peerPort, peer.serverPort);
    const session = new StreamSession(ws, { startStream, binary, env, log, findPage, ...options.session });
    sessions.add(session);
    // A page that stops answering pings is gone even if its socket never
    // closed (a frozen tab, a lost peer): end its capture.
    let answered = true;
    ws.on('pong', () => {
      answered = true;
    });
    const heartbeat = setInterval(() => {
      if (!answered) {
        log('page stopped answering: closing its connection');
        ws.terminate();
        return;
      }
      answered = false;
      ws.ping();
    }, heartbeatMs);
    heartbeat.unref();
    ws.on('overrun', () => log('page sends without reading: closing its connection (1008)'));
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        ws.close(1003, 'text only');
        return;
      }
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        ws.reply({ type: 'error', message: 'not JSON' });
        return;
      }
      if (msg === null || typeof msg !== 'object') {
        ws.reply({ type: 'error', message: 'not a command' });
        return;
      }
      switch (msg.type) {
        case 'start': {
          const checked = parseStartRequest(msg);
          if (checked.error) {
            ws.reply({ type: 'error', message: checked.error });
            return;
          }
          session.start(checked.request).catch((err) => log(`start failed: ${err.message}`));
          return;
        }
        case 'stop':
          session.stop().then(() => ws.reply({ type: 'stopped' }));
          return;
        case 'ack':
          session.ack(msg.stream, msg.seq);
          return;
        default:
          ws.reply({ type: 'error', message: 'unknown command' });
      }
    });
    // The page went away (closed, reloaded, navigated): its capture ends.
    ws.on('close', () => {
      clearInterval(heartbeat);
      session.dispose().finally(() => sessions.delete(session));
    });
  }

  const server = http.createServer((req, res) => {
    onRequest(req, res).catch((err) => {
      log(`request failed: ${err.message}`);
      if (!res.headersSent) sendText(res, 500, 'internal error');
      else res.destroy();
    });
  });
  server.on('upgrade', onUpgrade);
  server.on('clientError', (err, socket) => socket.destroy());

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? DEFAULT_PORT, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
  port = server.address().port;

  // Stops every capture, then the server; resolves when all tools have exited.
  function close() {
    if (!closing) {
      closing = (async () => {
        const stopped = new Promise((resolve) => server.close(resolve));
        await Promise.all([...sessions].map((s) => s.dispose()));
        for (const s of sessions) s.ws.terminate();
        server.closeAllConnections();
        await stopped;
      })();
    }
    return closing;
  }

  return {
    server,
    port,
    url: `http://${HOST}:${port}/`,
    sessions,
    close,
  };
}
