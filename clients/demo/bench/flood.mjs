#!/usr/bin/env node
// Measures the demo server's memory under a page that floods it with pings
// (or malformed commands) and never reads the answers: starts server.mjs on
// a free loopback port, connects once, sends for a fixed time, and prints the
// server's resident memory (VmRSS) once a second.
//
//   node bench/flood.mjs [--seconds N] [--send ping|garbage]
//
// Only 127.0.0.1 is contacted; the run ends by itself after N seconds
// (default 30) and stops the server.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { connect, maskedFrame, OP_PING, OP_TEXT } from '../test/helpers/ws-client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const seconds = Number(opt('seconds', '30'));
const send = opt('send', 'ping');
if (!(seconds > 0 && seconds <= 600) || !['ping', 'garbage'].includes(send)) {
  process.stderr.write('usage: node bench/flood.mjs [--seconds 1..600] [--send ping|garbage]\n');
  process.exit(2);
}

// A ping with the largest control payload, or a text message that is not JSON.
const one = send === 'ping' ? maskedFrame(OP_PING, Buffer.alloc(125, 0x61)) : maskedFrame(OP_TEXT, Buffer.alloc(100, 0x7b));
const batch = Buffer.concat(Array(500).fill(one));

function rssMB(pid) {
  const m = /VmRSS:\s+([0-9]+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Math.round(Number(m[1]) / 1024) : NaN;
}

const server = spawn(process.execPath, [path.join(here, '..', 'server.mjs'), '--port', '0', '--binary', '/bin/false'], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    const m = /http:\/\/127\.0\.0\.1:([0-9]+)\//.exec(out);
    if (m) resolve(Number(m[1]));
  });
  server.on('exit', () => reject(new Error('the server exited')));
});

const client = await connect(port);
// From here on nothing is read: the server's answers pile up on its side.
client.pauseReading();
const { socket } = client;
let closed = false;
socket.on('error', () => {});
socket.on('close', () => {
  closed = true;
});

const start = Date.now();
const stopAt = start + seconds * 1000;
let sent = 0;
const pump = () => {
  while (!closed && Date.now() < stopAt) {
    sent++;
    if (!socket.write(batch)) return;
  }
};
socket.on('drain', pump);
const base = rssMB(server.pid);
process.stdout.write(`sending ${send} frames for ${seconds} s; server RSS before: ${base} MB\n`);
pump();
await new Promise((resolve) => {
  const tick = setInterval(() => {
    const t = Math.round((Date.now() - start) / 1000);
    process.stdout.write(
      `t=${t}s rss=${rssMB(server.pid)} MB frames sent=${sent * 500}${closed ? ' (connection closed by the server)' : ''}\n`,
    );
    if (Date.now() >= stopAt) {
      clearInterval(tick);
      resolve();
    }
  }, 1000);
});
socket.destroy();
server.kill('SIGTERM');
