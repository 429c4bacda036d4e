import { spawn } from 'node:child_process';
import { trackChild } from './children';
import { chooseBinary, describeChoice } from './defaults';
import { InvalidOptionError, ListExitError, ListFormatError, ListTimeoutError, SpawnError } from './errors';
import { extensionEnvironment } from './extensions';
import { MAX_SOURCE_ID, SourceId } from './ids';
import { JsonNumber, JsonObject, JsonSyntaxError, JsonValue, parseJsonLossless } from './json';

/** One capturable display or window. */
export interface SourceItem {
  /**
   * The unsigned 64-bit identifier as canonical decimal text (it may exceed
   * Number.MAX_SAFE_INTEGER). Pass it unchanged to `startStream`; use
   * `sourceIdToBigInt` for arithmetic.
   */
  id: SourceId;
  kind: 'display' | 'window';
  /** "Display N" for displays; the window title (or the application name). */
  title: string;
  /** The owning application's name; empty for displays. */
  app: string;
  width: number;
  height: number;
  /** "" or "data:image/jpeg;base64,..." (see `thumbnailJpeg`). */
  thumb: string;
}

/** The sources could be enumerated. */
export interface ListSuccess {
  ok: true;
  permissionDenied: false;
  error: '';
  sources: SourceItem[];
}

/**
 * The tool answered but could not enumerate. `permissionDenied` is true when
 * screen-recording permission is missing (error "permission_denied") or the
 * service refused in a way that reads as a permission refusal; `error` is a
 * short word or the service's description.
 */
export interface ListFailure {
  ok: false;
  permissionDenied: boolean;
  error: string;
  sources: [];
}

export type ListResponse = ListSuccess | ListFailure;

export interface ListOptions {
  /** Path of the tool; default $VESK_CAPTURE_PATH, else the platform package's binary, else `vesk-capture` on PATH. */
  binary?: string;
  /** Environment of the child; default process.env. */
  env?: NodeJS.ProcessEnv;
  /** Kill the tool and reject with ListTimeoutError after this long; default 15000. */
  timeoutMs?: number;
  /** false: no thumbnails are grabbed and every `thumb` is "" (VESK_CAPTURE_THUMBNAILS=0), a faster list. */
  thumbnails?: boolean;
  /** The box thumbnails are fitted into (VESK_CAPTURE_THUMBNAIL_SIZE); default 320 x 180; even sides. */
  thumbnailSize?: { width: number; height: number };
  /** Aborting it kills the tool and rejects with the signal's reason. */
  signal?: AbortSignal;
}

export const DEFAULT_LIST_TIMEOUT_MS = 15000;
const MAX_OUTPUT_BYTES = 64 * 1024 * 1024;
const MAX_STDERR_BYTES = 64 * 1024;
const THUMB_PREFIX = 'data:image/jpeg;base64,';

/**
 * Runs `vesk-capture list` and returns its answer. Resolves with the
 * response whether or not it is `ok`; rejects with SpawnError (the tool
 * could not start), ListExitError (non-zero status or a signal),
 * ListTimeoutError or ListFormatError (not exactly one valid line).
 */
export function listSources(options: ListOptions = {}): Promise<ListResponse> {
  let env: NodeJS.ProcessEnv;
  try {
    env = extensionEnvironment(options.env ?? process.env, {
      thumbnails: options.thumbnails,
      thumbnailSize: options.thumbnailSize,
    });
  } catch (e) {
    return Promise.reject(e);
  }
  const abortSignal = options.signal;
  if (abortSignal !== undefined && !(abortSignal instanceof AbortSignal)) {
    return Promise.reject(new InvalidOptionError('signal', 'must be an AbortSignal'));
  }
  if (abortSignal?.aborted) return Promise.reject(abortSignal.reason);
  const choice = chooseBinary(options.binary, env);
  const binary = choice.binary;
  const timeoutMs = options.timeoutMs ?? DEFAULT_LIST_TIMEOUT_MS;
  if (typeof timeoutMs !== 'number' || !(timeoutMs > 0)) {
    return Promise.reject(new InvalidOptionError('timeoutMs', `must be a positive number, got ${String(timeoutMs)}`));
  }
  return new Promise<ListResponse>((resolve, reject) => {
    const child = spawn(binary, ['list'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env,
      shell: false,
      windowsHide: true,
    });
    trackChild(child);

    const out: Buffer[] = [];
    let outBytes = 0;
    let overflow = false;
    let err = '';
    let spawnError: unknown = null;
    let timedOut = false;

    const timer = Number.isFinite(timeoutMs)
      ? setTimeout(() => {
          timedOut = true;
          child.kill('SIGKILL');
        }, timeoutMs)
      : null;

    let aborted = false;
    const onAbort = (): void => {
      aborted = true;
      child.kill('SIGKILL');
    };
    abortSignal?.addEventListener('abort', onAbort, { once: true });

    child.on('error', (e) => {
      spawnError ??= e;
    });
    child.stdout.on('data', (chunk: Buffer) => {
      if (overflow) return;
      outBytes += chunk.length;
      if (outBytes > MAX_OUTPUT_BYTES) {
        overflow = true;
        child.kill('SIGKILL');
        return;
      }
      out.push(chunk);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text: string) => {
      if (err.length < MAX_STDERR_BYTES) err += text;
    });
    child.on('close', (status: number | null, signal: NodeJS.Signals | null) => {
      if (timer !== null) clearTimeout(timer);
      abortSignal?.removeEventListener('abort', onAbort);
      if (aborted) return reject(abortSignal?.reason);
      if (spawnError !== null) return reject(new SpawnError(binary, spawnError, describeChoice(choice, env)));
      if (timedOut) return reject(new ListTimeoutError(timeoutMs));
      if (overflow) return reject(new ListFormatError(`more than ${MAX_OUTPUT_BYTES} bytes of output`, ''));
      if (status !== 0 || signal !== null) return reject(new ListExitError(status, signal, err));
      try {
        resolve(parseListOutput(Buffer.concat(out)));
      } catch (e) {
        reject(e);
      }
    });
  });
}

/** Decodes the raw standard output of `list`: strict UTF-8, one line, one LF. */
export function parseListOutput(bytes: Uint8Array): ListResponse {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new ListFormatError('output is not valid UTF-8', Buffer.from(bytes).toString('latin1'));
  }
  return parseListLine(text);
}

/**
 * Parses the text of the `list` answer: exactly one JSON object followed by
 * one line feed. Every documented member must be present with its type;
 * members this version does not know are ignored. Throws ListFormatError.
 */
export function parseListLine(text: string): ListResponse {
  if (text === '') throw new ListFormatError('no output', text);
  const nl = text.indexOf('\n');
  if (nl !== text.length - 1) {
    throw new ListFormatError(nl < 0 ? 'the line has no line feed' : 'more than one line', text);
  }
  let root: JsonValue;
  try {
    root = parseJsonLossless(text.slice(0, -1));
  } catch (e) {
    if (e instanceof JsonSyntaxError) throw new ListFormatError(`invalid JSON: ${e.message}`, text);
    throw e;
  }
  const fail = (detail: string): never => {
    throw new ListFormatError(detail, text);
  };
  const top = asObject(root, 'the response', fail);
  const ok = asBoolean(top, 'ok', fail);
  const permissionDenied = asBoolean(top, 'permissionDenied', fail);
  const error = asString(top, 'error', fail);
  const list = top.sources;
  if (!Array.isArray(list)) fail('"sources" is missing or not an array');
  const sources = (list as JsonValue[]).map((v, i) => toSource(v, i, fail));
  if (ok) {
    if (permissionDenied) fail('"ok" and "permissionDenied" are both true');
    if (error !== '') fail('"ok" is true but "error" is not empty');
    return { ok: true, permissionDenied: false, error: '', sources };
  }
  if (sources.length > 0) fail('"ok" is false but "sources" is not empty');
  return { ok: false, permissionDenied, error, sources: [] };
}

/** The thumbnail's JPEG bytes, or null when the item has none. */
export function thumbnailJpeg(item: Pick<SourceItem, 'thumb'>): Buffer | null {
  if (item.thumb === '') return null;
  return Buffer.from(item.thumb.slice(THUMB_PREFIX.length), 'base64');
}

type Fail = (detail: string) => never;

function asObject(v: JsonValue | undefined, what: string, fail: Fail): JsonObject {
  if (v === null || typeof v !== 'object' || Array.isArray(v) || v instanceof JsonNumber) {
    return fail(`${what} is not an object`);
  }
  return v;
}

function asBoolean(o: JsonObject, key: string, fail: Fail): boolean {
  const v = o[key];
  if (typeof v !== 'boolean') return fail(`"${key}" is missing or not a boolean`);
  return v;
}

function asString(o: JsonObject, key: string, fail: Fail, where = ''): string {
  const v = o[key];
  if (typeof v !== 'string') return fail(`${where}"${key}" is missing or not a string`);
  return v;
}

function asInteger(o: JsonObject, key: string, fail: Fail, where: string): number {
  const v = o[key];
  if (!(v instanceof JsonNumber) || !/^-?(0|[1-9][0-9]*)$/.test(v.text)) {
    return fail(`${where}"${key}" is missing or not an integer`);
  }
  const n = Number(v.text);
  if (!Number.isSafeInteger(n)) fail(`${where}"${key}" is out of range: ${v.text}`);
  return n;
}

function toSource(v: JsonValue, index: number, fail: Fail): SourceItem {
  const where = `sources[${index}].`;
  const o = asObject(v, `sources[${index}]`, fail);
  const rawId = o.id;
  if (!(rawId instanceof JsonNumber) || !/^(0|[1-9][0-9]{0,19})$/.test(rawId.text) || BigInt(rawId.text) > MAX_SOURCE_ID) {
    fail(`${where}"id" is missing or not an unsigned 64-bit integer`);
  }
  const kind = asString(o, 'kind', fail, where);
  if (kind !== 'display' && kind !== 'window') fail(`${where}"kind" is neither "display" nor "window": ${kind}`);
  const thumb = asString(o, 'thumb', fail, where);
  if (thumb !== '' && !(thumb.startsWith(THUMB_PREFIX) && /^[A-Za-z0-9+/]*={0,2}$/.test(thumb.slice(THUMB_PREFIX.length)))) {
    fail(`${where}"thumb" is neither empty nor a base64 JPEG data URL`);
  }
  return {
    id: (rawId as JsonNumber).text,
    kind: kind as SourceItem['kind'],
    title: asString(o, 'title', fail, where),
    app: asString(o, 'app', fail, where),
    width: asInteger(o, 'width', fail, where),
    height: asInteger(o, 'height', fail, where),
    thumb,
  };
}
