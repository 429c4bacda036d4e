#!/usr/bin/env node
// Starts the demo page server on 127.0.0.1.
//
//   node server.mjs [--port N] [--binary PATH]
//
// Environment: VESK_DEMO_PORT, VESK_CAPTURE_BIN (the same settings). The tool
// is run with this process's environment (DISPLAY, PULSE_SERVER, ...).

import { createDemoServer, DEFAULT_BINARY, DEFAULT_PORT } from './lib/app.mjs';

function usage(message) {
  if (message) process.stderr.write(`vesk-demo: ${message}\n`);
  process.stderr.write('usage: node server.mjs [--port N] [--binary PATH]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    port: process.env.VESK_DEMO_PORT || String(DEFAULT_PORT),
    binary: process.env.VESK_CAPTURE_BIN || DEFAULT_BINARY,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port' || a === '--binary') {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      opts[a.slice(2)] = argv[++i];
    } else if (a === '-h' || a === '--help') {
      usage();
    } else {
      usage(`unknown argument: ${a}`);
    }
  }
  if (!/^[0-9]{1,5}$/.test(opts.port) || Number(opts.port) > 65535) usage('--port takes 0..65535');
  opts.port = Number(opts.port);
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
let demo;
try {
  demo = await createDemoServer(opts);
} catch (err) {
  process.stderr.write(`vesk-demo: cannot start: ${err.message}\n`);
  process.exit(1);
}
process.stdout.write(`vesk-capture demo: ${demo.url}\n`);

let stopping = false;
function shutdown(signal) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`vesk-demo: ${signal}: stopping\n`);
  // A second signal or a stuck tool must not keep the process alive.
  setTimeout(() => process.exit(1), 8000).unref();
  demo.close().then(
    () => process.exit(0),
    () => process.exit(1),
  );
}
process.on('SIGINT', () => shutdown('SIGINT'));
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGHUP', () => shutdown('SIGHUP'));
