// Serves the page's own files from one folder and nothing else.

import { promises as fs, createReadStream } from 'node:fs';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Turns the path part of a request target into the list of path segments
// below the folder, or returns {status} when the request is refused.
// Refused: anything not starting with a single "/", backslashes, NUL, "."
// and ".." segments and hidden names, raw or percent-encoded, and encoded
// slashes (which would let a segment smuggle a separator past this check).
export function parseStaticPath(target) {
  if (typeof target !== 'string' || !target.startsWith('/') || target.startsWith('//')) return { status: 403 };
  const pathname = target.split(/[?#]/, 1)[0];
  if (pathname.includes('\\') || pathname.includes('\0')) return { status: 403 };
  const raw = pathname.split('/').slice(1);
  const segments = [];
  for (let i = 0; i < raw.length; i++) {
    let seg;
    try {
      seg = decodeURIComponent(raw[i]);
    } catch {
      return { status: 400 };
    }
    if (seg.includes('/') || seg.includes('\\') || seg.includes('\0')) return { status: 403 };
    if (seg === '') {
      // Only a trailing slash ("/" or "/dir/") may leave an empty segment.
      if (i === raw.length - 1) continue;
      return { status: 403 };
    }
    if (seg.startsWith('.')) return { status: 403 };
    segments.push(seg);
  }
  if (segments.length === 0 || pathname.endsWith('/')) segments.push('index.html');
  return { segments };
}

// Resolves segments inside root (already a real path), following symbolic
// links only as long as the final file stays inside root. Returns
// {file, size, type} or {status}.
export async function resolveStatic(root, segments) {
  const candidate = path.join(root, ...segments);
  let real;
  try {
    real = await fs.realpath(candidate);
  } catch {
    return { status: 404 };
  }
  if (real !== root && !real.startsWith(root + path.sep)) return { status: 403 };
  let stat;
  try {
    stat = await fs.stat(real);
  } catch {
    return { status: 404 };
  }
  if (!stat.isFile()) return { status: 404 };
  const type = TYPES[path.extname(real).toLowerCase()] || 'application/octet-stream';
  return { file: real, size: stat.size, type };
}

export async function makeStaticHandler(folder) {
  const root = await fs.realpath(folder);
  return async function serveStatic(req, res, headers) {
    const parsed = parseStaticPath(req.url);
    const found = parsed.segments ? await resolveStatic(root, parsed.segments) : parsed;
    if (found.status) {
      const body = `${found.status === 403 ? 'forbidden' : found.status === 400 ? 'bad request' : 'not found'}\n`;
      res.writeHead(found.status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(body);
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': found.type, 'Content-Length': found.size });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const stream = createReadStream(found.file);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  };
}
