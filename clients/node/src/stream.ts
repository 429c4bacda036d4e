import { ChildProcessWithoutNullStreams, spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { StringDecoder } from 'node:string_decoder';
import { trackChild } from './children';
import { chooseBinary, describeChoice } from './defaults';
import { EndInfo, endReasonFor, SourceKind, StreamEndedError } from './end';
import { InvalidOptionError, SpawnError, StreamProtocolError, VeskCaptureError } from './errors';
import { normalizeSourceId, SourceId } from './ids';
import { AudioSelection, extensionEnvironment } from './extensions';
import type { SourceItem } from './list';
import {
  audioSamples,
  Packet,
  PACKET_AUDIO,
  PACKET_STATISTICS,
  PACKET_TIMESTAMP,
  PACKET_VIDEO,
  PacketParser,
  statisticsCounts,
  StreamStatistics,
  timestampMicros,
} from './packets';

/**
 * What the tool accepts. It would silently clamp values outside these
 * ranges; the client refuses them instead, so that what is asked is what is
 * configured (the READY line still reports the fitted frame size).
 */
export const STREAM_LIMITS = {
  maxWidth: { min: 320, max: 2560, default: 1280 },
  maxHeight: { min: 180, max: 1440, default: 720 },
  fps: { min: 5, max: 60, default: 30 },
} as const;

export const DEFAULT_STOP_TIMEOUT_MS = 2000;

export interface StreamOptions {
  kind: SourceKind;
  /** Decimal text, bigint or safe-integer number; 0 .. 2^64-1. */
  id: string | bigint | number;
  /** Bounding box of the frames, 320..2560 x 180..1440; default 1280 x 720. */
  maxWidth?: number;
  maxHeight?: number;
  /** Frames per second, 5..60; default 30. */
  fps?: number;
  /** Capture audio as well; default false. */
  audio?: boolean;
  /** Path of the tool; default $VESK_CAPTURE_PATH, else the platform package's binary, else `vesk-capture` on PATH. */
  binary?: string;
  /** Environment of the child; default process.env. */
  env?: NodeJS.ProcessEnv;
  /**
   * Ask for capture times (VESK_CAPTURE_TIMESTAMPS): every frame and audio
   * block then has `timestamp`, microseconds of the monotonic clock (one
   * clock for both, so their difference is their offset in time).
   */
  timestamps?: boolean;
  /**
   * Ask for statistics (VESK_CAPTURE_STATS): about once a second a 'stats'
   * event with what was sent and what was dropped, and why, since the last.
   */
  statistics?: boolean;
  /** Which audio is recorded (VESK_CAPTURE_AUDIO); default "system". */
  audioSelection?: AudioSelection;
  /** Aborting it stops the stream, as stop() does; already aborted: nothing is started. */
  signal?: AbortSignal;
}

/** What startStream(source, options) takes beside the listed source. */
export type StreamStartOptions = Omit<StreamOptions, 'kind' | 'id'>;

/** One JPEG frame; `timestamp` (monotonic microseconds) when timestamps were asked for. */
export type Frame = Buffer & { timestamp?: number };
/** One block of interleaved stereo samples; `timestamp` (of its first sample) when asked for. */
export type AudioBlock = Float32Array & { timestamp?: number };

/** One statistics packet's counts; `timestamp` (when they were taken) when timestamps were asked for. */
export type StatsEvent = StreamStatistics & { timestamp?: number };

/** Parsed from the READY line: what the capture actually delivers. */
export interface ReadyInfo {
  width: number;
  height: number;
  fps: number;
  audio: boolean;
}

export interface StreamEvents {
  ready: [info: ReadyInfo];
  frame: [jpeg: Frame];
  audio: [samples: AudioBlock];
  stats: [stats: StatsEvent];
  end: [info: EndInfo];
  error: [error: VeskCaptureError];
}

export interface FramesOptions {
  /**
   * Frames queued for a slow consumer before the client stops reading the
   * child's stdout (back-pressure reaches the tool, which then drops frames
   * at the source). Default 8.
   */
  highWaterMark?: number;
}

const READY = /^READY ([0-9]{1,9})x([0-9]{1,9})@([0-9]{1,9}) audio=([01])$/;
const MAX_STDERR_LINES = 100;
const MAX_STDERR_LINE = 16 * 1024;

/** Parses a READY line (without its line feed); null when it is not one. */
export function parseReadyLine(line: string): ReadyInfo | null {
  const m = READY.exec(line);
  if (m === null) return null;
  return { width: Number(m[1]), height: Number(m[2]), fps: Number(m[3]), audio: m[4] === '1' };
}

/** The argument vector for a stream, after validation (exported for tests and logs). */
export function streamArguments(options: StreamOptions): string[] {
  const kind = options.kind;
  if (kind !== 'display' && kind !== 'window') {
    throw new InvalidOptionError('kind', `must be "display" or "window", got ${JSON.stringify(kind)}`);
  }
  const id = normalizeSourceId(options.id);
  const width = checkedInteger('maxWidth', options.maxWidth, STREAM_LIMITS.maxWidth);
  const height = checkedInteger('maxHeight', options.maxHeight, STREAM_LIMITS.maxHeight);
  const fps = checkedInteger('fps', options.fps, STREAM_LIMITS.fps);
  const audio = options.audio ?? false;
  if (typeof audio !== 'boolean') throw new InvalidOptionError('audio', `must be a boolean, got ${typeof audio}`);
  return ['stream', kind, id, String(width), String(height), String(fps), audio ? '1' : '0'];
}

function checkedInteger(
  name: string,
  value: number | undefined,
  limits: { min: number; max: number; default: number },
): number {
  if (value === undefined) return limits.default;
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new InvalidOptionError(name, `must be an integer, got ${String(value)}`);
  }
  if (value < limits.min || value > limits.max) {
    throw new InvalidOptionError(name, `must be from ${limits.min} to ${limits.max}, got ${value}`);
  }
  return value;
}

/**
 * Starts `vesk-capture stream` and returns its handle at once: for a source
 * as listSources() listed it (its kind and id are taken from it), or with
 * kind and id in the options. Options are checked first; a bad one throws
 * InvalidOptionError and nothing is started; an aborted signal throws its
 * reason. Events are emitted asynchronously, so listeners attached right
 * after this call see everything.
 */
export function startStream(source: SourceItem, options?: StreamStartOptions): StreamHandle;
export function startStream(options: StreamOptions): StreamHandle;
export function startStream(first: SourceItem | StreamOptions, more: StreamStartOptions = {}): StreamHandle {
  const options: StreamOptions = isSourceItem(first)
    ? { ...more, kind: first.kind, id: first.id }
    : (first as StreamOptions);
  const args = streamArguments(options);
  const env = extensionEnvironment(options.env ?? process.env, {
    timestamps: options.timestamps,
    statistics: options.statistics,
    audioSelection: options.audioSelection,
  });
  const signal = options.signal;
  if (signal !== undefined) {
    if (!(signal instanceof AbortSignal)) throw new InvalidOptionError('signal', 'must be an AbortSignal');
    signal.throwIfAborted();
  }
  const choice = chooseBinary(options.binary, env);
  const handle = new StreamHandle(choice.binary, args, env, describeChoice(choice, env));
  if (signal !== undefined) {
    const onAbort = (): void => void handle.stop();
    signal.addEventListener('abort', onAbort, { once: true });
    void handle.whenEnded().then(() => signal.removeEventListener('abort', onAbort));
  }
  return handle;
}

/** A listed source (it has a title and a thumb), as opposed to the options form. */
function isSourceItem(value: unknown): value is SourceItem {
  return typeof value === 'object' && value !== null && 'thumb' in value && 'title' in value;
}

// Typed overloads for the events; the class below supplies the implementation.
export interface StreamHandle {
  on<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  once<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  off<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  addListener<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  removeListener<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  emit<E extends keyof StreamEvents>(event: E, ...args: StreamEvents[E]): boolean;
}

/**
 * A running `vesk-capture stream` child.
 *
 * Events: 'ready' (once, from the READY line), 'frame' (one JPEG per
 * Buffer), 'audio' (interleaved stereo Float32Array), 'stats' (with
 * statistics asked for, about once a second), 'end' (once, after
 * the child has exited and every packet has been emitted) and 'error' (only
 * for a malformed stream; the client then stops the child, and 'end'
 * follows). As with every EventEmitter, an 'error' without a listener is
 * thrown: listen for it, or consume through frames(), which does.
 */
export class StreamHandle extends EventEmitter {
  readonly kind: SourceKind;
  readonly id: SourceId;
  /** The argument vector the tool was started with (without the binary). */
  readonly args: readonly string[];
  /** Undefined when the tool could not be started. */
  readonly pid: number | undefined;
  /** Lines the tool wrote on stderr (the last 100), READY line included. */
  readonly stderrLines: string[] = [];

  private readonly child: ChildProcessWithoutNullStreams;
  private readonly binary: string;
  private readonly tried: string | undefined;
  private readonly parser = new PacketParser();
  private readonly decoder = new StringDecoder('utf8');
  private stderrPartial = '';
  private readyInfo: ReadyInfo | null = null;
  private endInfo: EndInfo | null = null;
  private spawnError: unknown = null;
  private stopRequested = false;
  private outputClosed = false;
  private failed = false;
  private stopPromise: Promise<EndInfo> | null = null;
  private killTimer: NodeJS.Timeout | null = null;
  private readonly endPromise: Promise<EndInfo>;
  private resolveEnd!: (info: EndInfo) => void;
  private pausers = 0;
  private pendingTimestamp: number | undefined = undefined;
  private lastStats: StatsEvent | null = null;

  /** @internal Use startStream(). */
  constructor(binary: string, args: string[], env: NodeJS.ProcessEnv, tried?: string) {
    super();
    this.binary = binary;
    this.tried = tried;
    this.args = Object.freeze([...args]);
    this.kind = args[1] as SourceKind;
    this.id = args[2];
    this.endPromise = new Promise((resolve) => (this.resolveEnd = resolve));

    // stdin is a pipe that we hold: the tool stops when we close it.
    this.child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], env, shell: false, windowsHide: true });
    this.pid = this.child.pid;
    trackChild(this.child);

    this.child.on('error', (e) => {
      this.spawnError ??= e;
    });
    // Writes to a child that already exited fail with EPIPE; the exit itself is reported through 'close'.
    this.child.stdin.on('error', () => {});
    this.child.stdout.on('error', () => {});
    this.child.stdout.on('data', (chunk: Buffer) => this.onStdout(chunk));
    this.child.stderr.on('data', (chunk: Buffer) => this.onStderr(this.decoder.write(chunk)));
    this.child.on('close', (status: number | null, signal: NodeJS.Signals | null) => this.onClose(status, signal));
  }

  /** The counts of the latest statistics packet (with statistics asked for), once one has arrived. */
  get statistics(): StatsEvent | null {
    return this.lastStats;
  }

  /** The READY information, once it has arrived. */
  get ready(): ReadyInfo | null {
    return this.readyInfo;
  }

  /** How the stream ended, once it has. */
  get ended(): EndInfo | null {
    return this.endInfo;
  }

  /** Resolves at READY; rejects with StreamEndedError if the stream ends first. */
  whenReady(): Promise<ReadyInfo> {
    if (this.readyInfo !== null) return Promise.resolve(this.readyInfo);
    if (this.endInfo !== null) return Promise.reject(new StreamEndedError(this.endInfo));
    return new Promise((resolve, reject) => {
      const onReady = (info: ReadyInfo): void => {
        this.off('end', onEnd);
        resolve(info);
      };
      const onEnd = (info: EndInfo): void => {
        this.off('ready', onReady);
        reject(new StreamEndedError(info));
      };
      this.once('ready', onReady);
      this.once('end', onEnd);
    });
  }

  /** Resolves when the child has exited and every packet has been emitted. */
  whenEnded(): Promise<EndInfo> {
    return this.endPromise;
  }

  /**
   * Asks the tool to stop by closing its stdin, and resolves once it has
   * exited. If it is still running after timeoutMs it is killed (SIGKILL);
   * the reason is then still 'stopped-by-host', with signal SIGKILL.
   * Calling it again returns the same promise.
   */
  stop(timeoutMs: number = DEFAULT_STOP_TIMEOUT_MS): Promise<EndInfo> {
    if (typeof timeoutMs !== 'number' || Number.isNaN(timeoutMs) || timeoutMs < 0) {
      return Promise.reject(new InvalidOptionError('timeoutMs', `must be a number >= 0, got ${String(timeoutMs)}`));
    }
    if (this.stopPromise !== null) return this.stopPromise;
    this.stopPromise = this.endPromise;
    if (this.endInfo !== null) return this.stopPromise;
    this.stopRequested = true;
    // A paused reader could keep the tool blocked in a write: drain to the end.
    if (!this.outputClosed) this.child.stdout.resume();
    this.child.stdin.end();
    if (Number.isFinite(timeoutMs)) {
      this.killTimer = setTimeout(() => {
        this.killTimer = null;
        this.child.kill('SIGKILL');
      }, timeoutMs);
    }
    return this.stopPromise;
  }

  /**
   * The frames from now on, as an async iterator. It finishes when the
   * stream ends and throws the error of a malformed stream. Leaving the loop
   * early only unsubscribes; call stop() to end the capture.
   */
  frames(options: FramesOptions = {}): AsyncIterableIterator<Frame> {
    return this.iterate('frame', options.highWaterMark ?? 8);
  }

  /**
   * The audio blocks from now on, as an async iterator, as frames() does for
   * frames (default highWaterMark 64 blocks, some 0.3 s or more).
   */
  audioBlocks(options: FramesOptions = {}): AsyncIterableIterator<AudioBlock> {
    return this.iterate('audio', options.highWaterMark ?? 64);
  }

  /** `await using stream = startStream(...)`: stops the stream at the end of the scope. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.stop();
  }

  private iterate<T extends Frame | AudioBlock>(event: 'frame' | 'audio', highWaterMark: number): AsyncIterableIterator<T> {
    if (!Number.isInteger(highWaterMark) || highWaterMark < 1) {
      throw new InvalidOptionError('highWaterMark', `must be a positive integer, got ${String(highWaterMark)}`);
    }
    const queue: T[] = [];
    let waiter: { resolve: (r: IteratorResult<T>) => void; reject: (e: unknown) => void } | null = null;
    let finished = this.endInfo !== null;
    let failure: unknown = null;
    let paused = false;

    const setPaused = (want: boolean): void => {
      if (want === paused) return;
      paused = want;
      this.pause(want);
    };
    // The typed overloads cannot name "the event of T"; the listener is the same either way.
    const emitter = this as EventEmitter;
    const cleanup = (): void => {
      emitter.off(event, onItem);
      this.off('end', onEnd);
      this.off('error', onError);
      setPaused(false);
    };
    const onItem = (item: T): void => {
      if (waiter !== null) {
        const w = waiter;
        waiter = null;
        w.resolve({ value: item, done: false });
        return;
      }
      queue.push(item);
      if (queue.length >= highWaterMark) setPaused(true);
    };
    const onEnd = (): void => {
      finished = true;
      cleanup();
      if (waiter !== null) {
        const w = waiter;
        waiter = null;
        w.resolve({ value: undefined, done: true });
      }
    };
    const onError = (e: unknown): void => {
      failure = e;
      if (waiter !== null) {
        const w = waiter;
        waiter = null;
        failure = null;
        finished = true;
        cleanup();
        w.reject(e);
      }
    };
    if (!finished) {
      emitter.on(event, onItem);
      this.on('end', onEnd);
      this.on('error', onError);
    }

    const iterator: AsyncIterableIterator<T> = {
      next: (): Promise<IteratorResult<T>> => {
        if (queue.length > 0) {
          const value = queue.shift() as T;
          if (queue.length < highWaterMark) setPaused(false);
          return Promise.resolve({ value, done: false });
        }
        if (failure !== null) {
          const e = failure;
          failure = null;
          finished = true;
          cleanup();
          return Promise.reject(e);
        }
        if (finished) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve, reject) => (waiter = { resolve, reject }));
      },
      return: (): Promise<IteratorResult<T>> => {
        finished = true;
        queue.length = 0;
        cleanup();
        if (waiter !== null) {
          const w = waiter;
          waiter = null;
          w.resolve({ value: undefined, done: true });
        }
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return iterator;
      },
    };
    return iterator;
  }

  private pause(want: boolean): void {
    this.pausers += want ? 1 : -1;
    if (this.outputClosed || this.stopRequested) return;
    if (this.pausers > 0) this.child.stdout.pause();
    else this.child.stdout.resume();
  }

  private onStdout(chunk: Buffer): void {
    if (this.failed) return;
    // Parse the whole chunk before emitting, so that a listener that throws cannot leave the parser mid-chunk.
    const packets: Packet[] = [];
    let error: unknown = null;
    try {
      this.parser.feed(chunk, (packet) => packets.push(packet));
    } catch (e) {
      error = e;
    }
    for (const packet of packets) {
      if (packet.kind === PACKET_TIMESTAMP) {
        this.pendingTimestamp = timestampMicros(packet.payload);
        continue;
      }
      const timestamp = this.pendingTimestamp;
      this.pendingTimestamp = undefined;
      if (packet.kind === PACKET_VIDEO) {
        const frame: Frame = packet.payload;
        if (timestamp !== undefined) frame.timestamp = timestamp;
        this.emit('frame', frame);
      } else if (packet.kind === PACKET_AUDIO) {
        const block: AudioBlock = audioSamples(packet.payload);
        if (timestamp !== undefined) block.timestamp = timestamp;
        this.emit('audio', block);
      } else if (packet.kind === PACKET_STATISTICS) {
        const stats: StatsEvent = statisticsCounts(packet.payload);
        if (timestamp !== undefined) stats.timestamp = timestamp;
        this.lastStats = stats;
        this.emit('stats', stats);
      }
    }
    if (error !== null) {
      if (!(error instanceof VeskCaptureError)) throw error;
      this.fail(error, true);
    }
  }

  private onStderr(text: string): void {
    let data = this.stderrPartial + text;
    let nl: number;
    while ((nl = data.indexOf('\n')) >= 0) {
      this.onStderrLine(data.slice(0, nl));
      data = data.slice(nl + 1);
    }
    // A line without an end is kept, but never without bound.
    this.stderrPartial = data.length > MAX_STDERR_LINE ? data.slice(0, MAX_STDERR_LINE) : data;
  }

  private onStderrLine(line: string): void {
    this.stderrLines.push(line);
    if (this.stderrLines.length > MAX_STDERR_LINES) this.stderrLines.shift();
    if (!line.startsWith('READY')) return;
    const info = parseReadyLine(line);
    if (info === null) {
      this.fail(new StreamProtocolError('malformed READY line', line), false);
    } else if (this.readyInfo !== null) {
      this.fail(new StreamProtocolError('second READY line', line), false);
    } else {
      this.readyInfo = info;
      this.emit('ready', info);
    }
  }

  /** A broken protocol: report it once, stop reading packets and stop the child. */
  private fail(error: VeskCaptureError, closeOutput: boolean): void {
    if (this.failed) return;
    this.failed = true;
    if (closeOutput) {
      this.outputClosed = true;
      this.child.stdout.destroy();
    }
    this.emit('error', error);
    void this.stop();
  }

  private onClose(status: number | null, signal: NodeJS.Signals | null): void {
    if (this.killTimer !== null) clearTimeout(this.killTimer);
    this.killTimer = null;
    const rest = this.stderrPartial + this.decoder.end();
    this.stderrPartial = '';
    if (rest !== '') this.onStderrLine(rest);
    let info: EndInfo;
    if (this.spawnError !== null && this.pid === undefined) {
      info = { status: null, signal: null, reason: { type: 'spawn-failed', error: new SpawnError(this.binary, this.spawnError, this.tried) } };
    } else {
      const reason = endReasonFor({
        status,
        signal,
        stderrLines: this.stderrLines,
        requestedKind: this.kind,
        stopRequested: this.stopRequested,
        outputClosed: this.outputClosed,
      });
      info = { status, signal, reason };
    }
    this.endInfo = info;
    this.emit('end', info);
    this.resolveEnd(info);
  }
}
