/**
 * How a stream ends: the reasons, the mapping from the tool's status and
 * stderr to one, and the error of a stream that ended before it was ready.
 * Kept apart from stream.ts so that errors.ts and stream.ts each read it and
 * neither reads the other.
 */
import { SpawnError, VeskCaptureError } from './errors';

export type SourceKind = 'display' | 'window';

/** Why a stream ended. */
export type EndReason =
  /** The host closed stdin (stop()), or killed the tool after the stop timeout. */
  | { type: 'stopped-by-host' }
  /** The capture service ended the capture ("vesk-capture stopped: <message>"). */
  | { type: 'stopped-by-service'; message: string }
  /** The client stopped reading the packets (after a malformed stream). */
  | { type: 'reader-gone' }
  /** Exit 3: no screen-recording permission. */
  | { type: 'permission-denied' }
  /** Exit 4: no such window, or no display at all. */
  | { type: 'not-found'; what: 'window' | 'display' }
  /** Exit 5: the capture could not be set up. */
  | { type: 'capture-error'; description: string }
  /** Exit 2: the tool did not understand its command line. */
  | { type: 'usage' }
  /** Any other status, or a signal the host did not send. */
  | { type: 'crashed' }
  /** The tool could not be started at all; status and signal are null. */
  | { type: 'spawn-failed'; error: SpawnError };

export interface EndInfo {
  status: number | null;
  signal: NodeJS.Signals | null;
  reason: EndReason;
}

const STOPPED_PREFIX = 'vesk-capture stopped: ';
const CAPTURE_ERROR_PREFIX = 'capture_error: ';

export interface EndFacts {
  status: number | null;
  signal: NodeJS.Signals | null;
  /** Lines the tool wrote on stderr, without line feeds, oldest first. */
  stderrLines: readonly string[];
  /** The kind that was asked for; used if status 4 comes without its line. */
  requestedKind?: SourceKind;
  /** The host asked for the stop (closed stdin, or killed after the timeout). */
  stopRequested?: boolean;
  /** The host stopped reading stdout before the tool exited. */
  outputClosed?: boolean;
}

/** Maps how the tool ended (status, signal, stderr lines) to a reason. */
export function endReasonFor(facts: EndFacts): EndReason {
  const lines = facts.stderrLines;
  const last = (prefix: string): string | undefined => {
    for (let i = lines.length - 1; i >= 0; i--) if (lines[i].startsWith(prefix)) return lines[i];
    return undefined;
  };
  if (facts.signal !== null) return facts.stopRequested ? { type: 'stopped-by-host' } : { type: 'crashed' };
  switch (facts.status) {
    case 0: {
      const stopped = last(STOPPED_PREFIX);
      if (stopped !== undefined) return { type: 'stopped-by-service', message: stopped.slice(STOPPED_PREFIX.length) };
      if (facts.outputClosed) return { type: 'reader-gone' };
      // The remaining cause of a clean exit is end of file on stdin, which only the host can bring about.
      return { type: 'stopped-by-host' };
    }
    case 2:
      return { type: 'usage' };
    case 3:
      return { type: 'permission-denied' };
    case 4: {
      const window = lines.includes('window_not_found');
      const display = lines.includes('display_not_found');
      const what = window ? 'window' : display ? 'display' : (facts.requestedKind ?? 'display');
      return { type: 'not-found', what };
    }
    case 5: {
      const line = last(CAPTURE_ERROR_PREFIX);
      return { type: 'capture-error', description: line === undefined ? '' : line.slice(CAPTURE_ERROR_PREFIX.length) };
    }
    default:
      return { type: 'crashed' };
  }
}


/** What a reason says in words, for error messages: its type and its detail, when it has one. */
export function describeEndReason(reason: EndReason): string {
  switch (reason.type) {
    case 'stopped-by-service':
      return `${reason.type}: ${reason.message}`;
    case 'not-found':
      return `${reason.type}: no such ${reason.what}`;
    case 'capture-error':
      return reason.description === '' ? reason.type : `${reason.type}: ${reason.description}`;
    case 'spawn-failed':
      return `${reason.type}: ${reason.error.message}`;
    default:
      return reason.type;
  }
}

/** Raised by `whenReady()` when the stream ended before its READY line; the message says why. */
export class StreamEndedError extends VeskCaptureError {
  readonly end: EndInfo;

  constructor(end: EndInfo) {
    const cause = end.reason.type === 'spawn-failed' ? { cause: end.reason.error } : undefined;
    super('stream_ended', `vesk-capture stream ended before it was ready (${describeEndReason(end.reason)})`, cause);
    this.end = end;
  }
}
