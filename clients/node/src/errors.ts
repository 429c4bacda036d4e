/**
 * Every error this package throws or emits is a `VeskCaptureError`; the
 * subclasses say what went wrong and carry the details a host needs to log
 * or react (the process status, the stderr text, the offending bytes).
 */
export class VeskCaptureError extends Error {
  /** A stable, machine-readable word for the kind of failure. */
  readonly code: string;

  constructor(code: string, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
    this.code = code;
  }
}

/** An option handed to `startStream` (or an id helper) is not acceptable. */
export class InvalidOptionError extends VeskCaptureError {
  /** The name of the offending option, e.g. `"id"` or `"fps"`. */
  readonly option: string;

  constructor(option: string, message: string) {
    super('invalid_option', `${option}: ${message}`);
    this.option = option;
  }
}

/** The tool could not be started at all (missing binary, not executable...). */
export class SpawnError extends VeskCaptureError {
  readonly binary: string;
  /** The system error code (`ENOENT`, `EACCES`...), when there is one. */
  readonly errno: string | undefined;

  /** Where the binary came from (`from $VESK_CAPTURE_PATH`, `looked up on PATH=...; ` and each place passed over), when known. */
  readonly tried: string | undefined;

  constructor(binary: string, cause: unknown, tried?: string) {
    const errno = (cause as NodeJS.ErrnoException | undefined)?.code;
    const where = tried === undefined ? '' : ` (${tried})`;
    super('spawn_failed', `cannot start ${binary}${where}: ${describe(cause)}`, { cause });
    this.tried = tried;
    this.binary = binary;
    this.errno = errno;
  }
}

/** `list` ended with a non-zero status or a signal; it always exits 0 when it works. */
export class ListExitError extends VeskCaptureError {
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly stderr: string;

  constructor(status: number | null, signal: NodeJS.Signals | null, stderr: string) {
    const how = signal !== null ? `was killed by ${signal}` : `exited with status ${status}`;
    const tail = stderr.trim() === '' ? '' : `: ${stderr.trim().split('\n').pop()}`;
    super('list_failed', `vesk-capture list ${how}${tail}`);
    this.status = status;
    this.signal = signal;
    this.stderr = stderr;
  }
}

/** `list` did not answer within the time allowed; it has been killed. */
export class ListTimeoutError extends VeskCaptureError {
  readonly timeoutMs: number;

  constructor(timeoutMs: number) {
    super('list_timeout', `vesk-capture list gave no answer within ${timeoutMs} ms`);
    this.timeoutMs = timeoutMs;
  }
}

/** The standard output of `list` is not one well-formed response line. */
export class ListFormatError extends VeskCaptureError {
  /** The start of the offending output, for logs (at most 500 characters). */
  readonly excerpt: string;

  constructor(detail: string, output: string) {
    super('list_malformed', `malformed list output: ${detail}`);
    this.excerpt = output.length > 500 ? `${output.slice(0, 500)}...` : output;
  }
}

/** The packet stream on the standard output of `stream` is not well formed. */
export class PacketFormatError extends VeskCaptureError {
  /** Byte offset, from the start of the stream, of the offending packet header. */
  readonly offset: number;
  /** The kind byte of that packet. */
  readonly kind: number;
  /** The payload length that packet announced. */
  readonly length: number;

  constructor(detail: string, offset: number, kind: number, length: number) {
    super('stream_malformed', `malformed packet stream at byte ${offset}: ${detail}`);
    this.offset = offset;
    this.kind = kind;
    this.length = length;
  }
}

/** A text line of `stream` on standard error that breaks the protocol (a bad READY line). */
export class StreamProtocolError extends VeskCaptureError {
  readonly line: string;

  constructor(detail: string, line: string) {
    super('stream_malformed', `${detail}: ${JSON.stringify(line.slice(0, 200))}`);
    this.line = line;
  }
}

function describe(cause: unknown): string {
  return cause instanceof Error ? cause.message : String(cause);
}
