import { ChildProcess, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

/** clients/node, whether run from test/ or from dist/test/. */
export const packageRoot = path.resolve(__dirname, path.basename(path.dirname(__dirname)) === 'dist' ? '../..' : '..');
export const fixtureDir = path.join(packageRoot, 'test', 'fixtures');
export const repoRoot = path.resolve(packageRoot, '../..');

/** The real tool: $VESK_CAPTURE_BIN or the repository's build output. */
export const captureBinary = path.resolve(packageRoot, process.env.VESK_CAPTURE_BIN ?? '../../build/src/vesk-capture');
export const testWindowBinary = path.resolve(
  packageRoot,
  process.env.VESK_TEST_WINDOW_BIN ?? '../../build/tools/test-window/vesk-test-window',
);

export function tempDir(prefix: string): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
}

export function hasCommand(name: string): boolean {
  return (process.env.PATH ?? '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

export const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what: string, check: () => boolean, timeoutMs = 10000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** Whether a pid still names a live process (a zombie counts as gone). */
export function processAlive(pid: number): boolean {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

/** Width and height from a JPEG's start-of-frame marker. */
export function jpegSize(jpeg: Buffer): { width: number; height: number } | null {
  if (jpeg.length < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < jpeg.length) {
    if (jpeg[i] !== 0xff) return null;
    const marker = jpeg[i + 1];
    const len = jpeg.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: jpeg.readUInt16BE(i + 5), width: jpeg.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  return null;
}

/** One packet as bytes: kind, 32-bit little-endian length, payload. */
export function packet(kind: number, payload: Uint8Array): Buffer {
  const header = Buffer.alloc(5);
  header[0] = kind;
  header.writeUInt32LE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

/** Writes an executable shell script into dir and returns its path. */
export function writeScript(dir: string, name: string, body: string): string {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

interface Started {
  child: ChildProcess;
  name: string;
}

async function stopAll(started: Started[]): Promise<void> {
  for (const s of [...started].reverse()) {
    if (s.child.exitCode !== null || s.child.signalCode !== null) continue;
    const exited = new Promise<void>((r) => s.child.once('exit', () => r()));
    s.child.kill('SIGTERM');
    const timer = setTimeout(() => s.child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  }
}

export interface Desktop {
  /** Environment for clients: DISPLAY, XAUTHORITY and, with audio, the PULSE_* variables. */
  env: NodeJS.ProcessEnv;
  display: string;
  dir: string;
  /** X window ids of the test windows that were opened. */
  windows: string[];
  audio: boolean;
  stop(): Promise<void>;
}

export interface DesktopOptions {
  size?: string;
  windowManager?: boolean;
  /** Titles of animated test windows to open (needs the window manager). */
  windows?: string[];
  /** A private audio server whose default sink plays a 440 Hz tone at amplitude 0.3. */
  audio?: boolean;
}

/**
 * A private X server (Xvfb picks its own display number and writes it to
 * fd 3), optionally with openbox, animated test windows and a private
 * PulseAudio server, all in one temporary directory.
 */
export async function startDesktop(options: DesktopOptions = {}): Promise<Desktop> {
  const dir = tempDir('vesk-client-x');
  const started: Started[] = [];
  const log = (name: string): number => fs.openSync(path.join(dir, `${name}.log`), 'w');
  const cookie = randomBytes(16).toString('hex');
  const serverAuth = path.join(dir, 'server.auth');
  const clientAuth = path.join(dir, 'client.auth');
  try {
    execFileSync('xauth', ['-q', '-f', serverAuth, 'add', ':0', 'MIT-MAGIC-COOKIE-1', cookie], { stdio: 'ignore' });
    const xvfbLog = log('xvfb');
    const xvfb = spawn(
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', `${options.size ?? '640x360'}x24`, '-nolisten', 'tcp', '-noreset', '-auth', serverAuth],
      { stdio: ['ignore', xvfbLog, xvfbLog, 'pipe'] },
    );
    started.push({ child: xvfb, name: 'Xvfb' });
    const number = await new Promise<string>((resolve, reject) => {
      let text = '';
      const fd3 = xvfb.stdio[3] as NodeJS.ReadableStream;
      fd3.setEncoding('utf8');
      fd3.on('data', (d: string) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      xvfb.once('exit', () => reject(new Error(`Xvfb exited: ${fs.readFileSync(path.join(dir, 'xvfb.log'), 'utf8')}`)));
      setTimeout(() => reject(new Error('Xvfb did not report a display')), 10000);
    });
    const display = `:${number}`;
    execFileSync('xauth', ['-q', '-f', clientAuth, 'add', display, 'MIT-MAGIC-COOKIE-1', cookie], { stdio: 'ignore' });
    const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: display, XAUTHORITY: clientAuth };
    delete env.WAYLAND_DISPLAY;

    if (options.windowManager || (options.windows?.length ?? 0) > 0) {
      const home = path.join(dir, 'home');
      fs.mkdirSync(home);
      const wmLog = log('openbox');
      const wm = spawn('openbox', ['--sm-disable'], {
        env: { ...env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
        stdio: ['ignore', wmLog, wmLog],
      });
      started.push({ child: wm, name: 'openbox' });
      await waitFor('openbox', () => {
        try {
          return execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
            .toString()
            .includes('window id');
        } catch {
          return false;
        }
      });
    }

    const windows: string[] = [];
    for (const [i, title] of (options.windows ?? []).entries()) {
      const win = spawn(
        testWindowBinary,
        ['--animate', '--title', title, '--geometry', `300x200+${20 + i * 320}+20`, '--color', '3050c0'],
        { env, stdio: ['pipe', 'pipe', log(`window-${i}`)] },
      );
      started.push({ child: win, name: `window ${i}` });
      const xid = await new Promise<string>((resolve, reject) => {
        let text = '';
        win.stdout!.setEncoding('utf8');
        win.stdout!.on('data', (d: string) => {
          text += d;
          const m = /^mapped (\S+)/m.exec(text);
          if (m) resolve(m[1]);
        });
        win.once('exit', (code) => reject(new Error(`test window exited with ${code}`)));
        setTimeout(() => reject(new Error('test window did not map')), 10000);
      });
      windows.push(String(Number(xid)));
    }

    let audio = false;
    if (options.audio) {
      const pulse = path.join(dir, 'pulse');
      fs.mkdirSync(pulse);
      fs.mkdirSync(path.join(dir, 'pulse-home'));
      const sink = 'vesk_client_test';
      const pulseLog = log('pulseaudio');
      const server = spawn(
        'pulseaudio',
        [
          '--daemonize=no', '--system=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1', '--realtime=no',
          '--high-priority=no', '--disallow-exit',
          '-L', `module-native-protocol-unix socket=${pulse}/native auth-anonymous=1`,
          '-L', `module-null-sink sink_name=${sink} format=float32le rate=48000 channels=2`,
        ],
        {
          env: {
            ...process.env, HOME: path.join(dir, 'pulse-home'), XDG_RUNTIME_DIR: pulse, PULSE_RUNTIME_PATH: pulse,
            PULSE_STATE_PATH: pulse, DBUS_SESSION_BUS_ADDRESS: 'disabled:',
          },
          stdio: ['ignore', pulseLog, pulseLog],
        },
      );
      started.push({ child: server, name: 'pulseaudio' });
      const clientConf = path.join(dir, 'pulse-client.conf');
      fs.writeFileSync(clientConf, 'autospawn = no\n');
      Object.assign(env, {
        PULSE_SERVER: `unix:${pulse}/native`,
        PULSE_RUNTIME_PATH: pulse,
        PULSE_COOKIE: path.join(pulse, 'cookie'),
        PULSE_CLIENTCONFIG: clientConf,
      });
      await waitFor('pulseaudio', () => {
        try {
          execFileSync('pactl', ['info'], { env, stdio: 'ignore' });
          return true;
        } catch {
          return false;
        }
      });
      execFileSync('pactl', ['set-default-sink', sink], { env, stdio: 'ignore' });
      const tone = path.join(dir, 'tone.wav');
      fs.writeFileSync(tone, toneWav(440, 0.3, 10));
      const player = spawn('sh', ['-c', 'while paplay -d "$0" "$1"; do :; done', sink, tone], {
        env,
        stdio: ['ignore', 'ignore', log('tone')],
        detached: true,
      });
      started.push({ child: player, name: 'tone' });
      audio = true;
    }

    return {
      env,
      display,
      dir,
      windows,
      audio,
      async stop() {
        const player = started.find((s) => s.name === 'tone');
        if (player?.child.pid !== undefined && player.child.exitCode === null) {
          try {
            process.kill(-player.child.pid, 'SIGTERM'); // the loop and its paplay
          } catch {
            // already gone
          }
        }
        await stopAll(started);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await stopAll(started);
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

/** A float32 stereo WAV (format tag 3) of a sine tone. */
function toneWav(hz: number, amplitude: number, seconds: number): Buffer {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 8);
  for (let i = 0; i < frames; i++) {
    const v = amplitude * Math.sin((2 * Math.PI * hz * i) / rate);
    data.writeFloatLE(v, i * 8);
    data.writeFloatLE(v, i * 8 + 4);
  }
  const head = Buffer.alloc(58);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(50 + data.length, 4);
  head.write('WAVE', 8, 'ascii');
  head.write('fmt ', 12, 'ascii');
  head.writeUInt32LE(18, 16);
  head.writeUInt16LE(3, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 8, 28);
  head.writeUInt16LE(8, 32);
  head.writeUInt16LE(32, 34);
  head.writeUInt16LE(0, 36);
  head.write('fact', 38, 'ascii');
  head.writeUInt32LE(4, 42);
  head.writeUInt32LE(frames, 46);
  head.write('data', 50, 'ascii');
  head.writeUInt32LE(data.length, 54);
  return Buffer.concat([head, data]);
}
