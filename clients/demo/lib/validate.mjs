// Checks what a page asks for before anything is started on its behalf.

export const MAX_ID = 18446744073709551615n; // 2^64 - 1

const DEFAULTS = { maxWidth: 1280, maxHeight: 720, fps: 30, audio: true };

// Whole numbers inside the ranges the tool works with (it would clamp
// anything else silently; refusing says so instead).
export const LIMITS = {
  maxWidth: [320, 2560],
  maxHeight: [180, 1440],
  fps: [5, 60],
};

// Returns the decimal text of a valid source identifier, or null. Decimal
// digits only (no sign, space, exponent or hexadecimal), at most 2^64 - 1.
export function parseSourceId(value) {
  let text;
  if (typeof value === 'string') text = value;
  else if (typeof value === 'number' && Number.isSafeInteger(value) && value >= 0) text = String(value);
  else return null;
  if (!/^[0-9]{1,20}$/.test(text)) return null;
  const n = BigInt(text);
  if (n > MAX_ID) return null;
  return n.toString();
}

export function parseKind(value) {
  return value === 'display' || value === 'window' ? value : null;
}

// Validates a "start" command from the page. Returns {request} or {error}.
export function parseStartRequest(msg) {
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return { error: 'request must be an object' };
  const kind = parseKind(msg.kind);
  if (!kind) return { error: 'kind must be "display" or "window"' };
  const id = parseSourceId(msg.id);
  if (id === null) return { error: 'id must be a decimal number from 0 to 18446744073709551615' };
  const request = { kind, id };
  for (const [name, [lo, hi]] of Object.entries(LIMITS)) {
    const v = msg[name] === undefined ? DEFAULTS[name] : msg[name];
    if (!Number.isInteger(v) || v < lo || v > hi) return { error: `${name} must be a whole number from ${lo} to ${hi}` };
    request[name] = v;
  }
  const audio = msg.audio === undefined ? DEFAULTS.audio : msg.audio;
  if (typeof audio !== 'boolean') return { error: 'audio must be true or false' };
  request.audio = audio;
  const exclude = msg.excludePageAudio === undefined ? false : msg.excludePageAudio;
  if (typeof exclude !== 'boolean') return { error: 'excludePageAudio must be true or false' };
  request.excludePageAudio = exclude;
  return { request };
}

// Host header check against DNS rebinding: only the loopback names of the
// port actually listened on are accepted.
export function allowedHost(hostHeader, port) {
  if (typeof hostHeader !== 'string') return false;
  const h = hostHeader.toLowerCase();
  return h === `127.0.0.1:${port}` || h === `localhost:${port}`;
}

// A WebSocket from another site's page carries that site's Origin; only the
// demo's own pages may open one.
export function allowedOrigin(origin, port) {
  return origin === `http://127.0.0.1:${port}` || origin === `http://localhost:${port}`;
}

// A line of text for the page about how a stream ended.
export function describeEnd(info) {
  const r = (info && info.reason) || {};
  switch (r.type) {
    case 'stopped-by-host':
      return 'stopped';
    case 'stopped-by-service':
      return `the capture stopped: ${r.message}`;
    case 'reader-gone':
      return 'the stream broke';
    case 'permission-denied':
      return 'screen recording is not permitted';
    case 'not-found':
      return `the ${r.what} is gone`;
    case 'capture-error':
      return `capture error: ${r.description}`;
    case 'usage':
      return 'the capture tool did not accept its command line';
    case 'spawn-failed':
      return `the capture tool could not be started${r.error && r.error.errno ? ` (${r.error.errno})` : ''}`;
    case 'crashed':
      return info.signal ? `the capture tool was killed by ${info.signal}` : `the capture tool failed (status ${info.status})`;
    default:
      return typeof info?.reason === 'string' ? info.reason : 'ended';
  }
}
