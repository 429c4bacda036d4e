import * as os from 'node:os';
import { PacketFormatError } from './errors';

/**
 * The packet stream of `vesk-capture stream`: each packet is one kind byte,
 * the payload length as an unsigned 32-bit little-endian number, then the
 * payload. Kind 1 is one JPEG frame; kind 2 is interleaved stereo float32
 * little-endian samples at 48 kHz (8 bytes per sample frame).
 */
export const PACKET_VIDEO = 1;
export const PACKET_AUDIO = 2;
/**
 * Only with timestamps asked for: 8 bytes, the capture time of the packet
 * right after it in microseconds of the monotonic clock (unsigned 64-bit
 * little-endian).
 */
export const PACKET_TIMESTAMP = 3;
export const TIMESTAMP_BYTES = 8;
/**
 * Only with statistics asked for, about once a second: 32 bytes, eight
 * unsigned 32-bit little-endian counts of what happened since the last one
 * (see StreamStatistics, in payload order).
 */
export const PACKET_STATISTICS = 4;
export const STATISTICS_BYTES = 32;

/** What a statistics packet counts, since the one before it (the first: since the capture started). */
export interface StreamStatistics {
  /** Milliseconds the counts cover. */
  periodMs: number;
  /** Video packets written. */
  framesSent: number;
  /** Frames not captured because the output still held earlier ones (this reader, or the encoder, too slow). */
  framesSkipped: number;
  /** Captured frames not sent: the encoder was busy with another, or failed. */
  framesDropped: number;
  /** Audio packets written. */
  audioBlocksSent: number;
  /** Audio blocks dropped because too much audio already waited for the output (a reader too slow). */
  audioBlocksDropped: number;
  /** Audio blocks dropped because they came faster than audio plays (a backlog after the tool was stopped). */
  audioBlocksDroppedAhead: number;
  /** The 48 kHz sample frames of both kinds of dropped blocks. */
  audioFramesDropped: number;
}

const STATISTICS_FIELDS: readonly (keyof StreamStatistics)[] = [
  'periodMs',
  'framesSent',
  'framesSkipped',
  'framesDropped',
  'audioBlocksSent',
  'audioBlocksDropped',
  'audioBlocksDroppedAhead',
  'audioFramesDropped',
];

/** The counts a statistics payload carries. */
export function statisticsCounts(payload: Uint8Array): StreamStatistics {
  if (payload.byteLength !== STATISTICS_BYTES) {
    throw new RangeError(`a statistics payload has ${STATISTICS_BYTES} bytes, not ${payload.byteLength}`);
  }
  const view = Buffer.from(payload.buffer, payload.byteOffset, payload.byteLength);
  const out = {} as StreamStatistics;
  STATISTICS_FIELDS.forEach((name, i) => (out[name] = view.readUInt32LE(i * 4)));
  return out;
}
export const PACKET_HEADER_BYTES = 5;
/** Bytes per stereo sample frame in an audio payload. */
export const AUDIO_FRAME_BYTES = 8;
export const AUDIO_SAMPLE_RATE = 48000;
export const AUDIO_CHANNELS = 2;
/** Default refusal threshold for a payload length: far above any real frame. */
export const DEFAULT_MAX_PAYLOAD_BYTES = 64 * 1024 * 1024;

export type Packet =
  | { kind: typeof PACKET_VIDEO; payload: Buffer }
  | { kind: typeof PACKET_AUDIO; payload: Buffer }
  | { kind: typeof PACKET_TIMESTAMP; payload: Buffer }
  | { kind: typeof PACKET_STATISTICS; payload: Buffer };

/** The microseconds a timestamp payload carries (exact below 2^53, some 285 years of uptime). */
export function timestampMicros(payload: Uint8Array): number {
  if (payload.byteLength !== TIMESTAMP_BYTES) {
    throw new RangeError(`a timestamp payload has ${TIMESTAMP_BYTES} bytes, not ${payload.byteLength}`);
  }
  return Number(Buffer.from(payload.buffer, payload.byteOffset, payload.byteLength).readBigUInt64LE(0));
}

export interface PacketParserOptions {
  /** Larger announced lengths are a malformed stream; default 64 MiB. */
  maxPayloadBytes?: number;
}

/**
 * Incremental packet parser for chunks of any size and boundary.
 *
 * A payload that lies wholly inside one chunk is handed out as a view of
 * that chunk (no copy); a payload that spans chunks is assembled once into
 * a buffer of its exact size. A header that spans chunks costs a 5-byte
 * copy. The first malformed header (unknown kind, length above the cap,
 * audio length not a multiple of 8, a timestamp not of 8 bytes or right
 * after another, statistics not of 32 bytes) is thrown as a PacketFormatError, and
 * every later call throws the same error: the stream cannot be resynchronised.
 */
export class PacketParser {
  private readonly maxPayload: number;
  private readonly header = Buffer.alloc(PACKET_HEADER_BYTES);
  private headerFill = 0;
  /** Kind and length of the packet whose payload is being read, or -1 between packets. */
  private kind = -1;
  private length = 0;
  private partial: Buffer | null = null;
  private partialFill = 0;
  private consumed = 0;
  private packetStart = 0;
  private error: PacketFormatError | null = null;
  private afterTimestamp = false;

  constructor(options: PacketParserOptions = {}) {
    const max = options.maxPayloadBytes ?? DEFAULT_MAX_PAYLOAD_BYTES;
    if (!Number.isInteger(max) || max < 0 || max > 0xffffffff) {
      throw new RangeError(`maxPayloadBytes must be an integer from 0 to 2^32-1, got ${max}`);
    }
    this.maxPayload = max;
  }

  /** Bytes held for a packet not yet complete (0 exactly at a packet boundary). */
  get bufferedBytes(): number {
    if (this.kind < 0) return this.headerFill;
    return PACKET_HEADER_BYTES + this.partialFill;
  }

  /** Total bytes taken in so far. */
  get bytesConsumed(): number {
    return this.consumed;
  }

  /** The error that stopped the parser, if any. */
  get failure(): PacketFormatError | null {
    return this.error;
  }

  /** Parses one chunk and returns the packets it completed, in order. */
  push(chunk: Uint8Array): Packet[] {
    const out: Packet[] = [];
    this.feed(chunk, (p) => out.push(p));
    return out;
  }

  /**
   * Parses one chunk, calling onPacket for each packet it completes. Packets
   * that precede a malformed header in the same chunk are delivered before
   * the error is thrown.
   */
  feed(chunk: Uint8Array, onPacket: (packet: Packet) => void): void {
    if (this.error !== null) throw this.error;
    const buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
    const end = buf.length;
    let pos = 0;
    while (pos < end) {
      if (this.kind < 0) {
        let headerBytes: Buffer;
        let at: number;
        if (this.headerFill === 0 && end - pos >= PACKET_HEADER_BYTES) {
          headerBytes = buf;
          at = pos;
          pos += PACKET_HEADER_BYTES;
        } else {
          const n = Math.min(PACKET_HEADER_BYTES - this.headerFill, end - pos);
          buf.copy(this.header, this.headerFill, pos, pos + n);
          this.headerFill += n;
          pos += n;
          if (this.headerFill < PACKET_HEADER_BYTES) break;
          headerBytes = this.header;
          at = 0;
        }
        this.packetStart = this.consumed + pos - PACKET_HEADER_BYTES;
        this.headerFill = 0;
        this.begin(headerBytes[at], headerBytes.readUInt32LE(at + 1));
      }
      const avail = end - pos;
      if (this.partial === null) {
        if (avail >= this.length) {
          const length = this.length;
          pos += length;
          this.finish(buf.subarray(pos - length, pos), onPacket);
          continue;
        }
        this.partial = Buffer.allocUnsafe(this.length);
        this.partialFill = 0;
      }
      const n = Math.min(this.length - this.partialFill, avail);
      buf.copy(this.partial, this.partialFill, pos, pos + n);
      this.partialFill += n;
      pos += n;
      if (this.partialFill === this.length) {
        const payload = this.partial;
        this.partial = null;
        this.partialFill = 0;
        this.finish(payload, onPacket);
      }
    }
    this.consumed += end;
  }

  private begin(kind: number, length: number): void {
    let problem: string | null = null;
    if (kind !== PACKET_VIDEO && kind !== PACKET_AUDIO && kind !== PACKET_TIMESTAMP && kind !== PACKET_STATISTICS) {
      problem = `unknown packet kind ${kind}`;
    } else if (kind === PACKET_STATISTICS && length !== STATISTICS_BYTES) {
      problem = `statistics payload length ${length} is not ${STATISTICS_BYTES}`;
    } else if (kind === PACKET_TIMESTAMP && length !== TIMESTAMP_BYTES) {
      problem = `timestamp payload length ${length} is not ${TIMESTAMP_BYTES}`;
    } else if (kind === PACKET_TIMESTAMP && this.afterTimestamp) {
      problem = 'two timestamps in a row';
    } else if (length > this.maxPayload) {
      problem = `payload length ${length} exceeds the limit of ${this.maxPayload} bytes`;
    } else if (kind === PACKET_AUDIO && length % AUDIO_FRAME_BYTES !== 0) {
      problem = `audio payload length ${length} is not a multiple of ${AUDIO_FRAME_BYTES}`;
    }
    if (problem !== null) {
      this.error = new PacketFormatError(problem, this.packetStart, kind, length);
      throw this.error;
    }
    this.kind = kind;
    this.length = length;
    this.afterTimestamp = kind === PACKET_TIMESTAMP;
  }

  private finish(payload: Buffer, onPacket: (packet: Packet) => void): void {
    const kind = this.kind as Packet['kind'];
    this.kind = -1;
    this.length = 0;
    onPacket({ kind, payload } as Packet);
  }
}

const littleEndian = os.endianness() === 'LE';

/**
 * The samples of an audio payload as interleaved stereo floats (left,
 * right, left, ...). A view of the payload's memory when its offset is
 * 4-byte aligned on a little-endian machine; a copy otherwise.
 */
export function audioSamples(payload: Uint8Array): Float32Array {
  if (payload.byteLength % 4 !== 0) {
    throw new RangeError(`audio payload of ${payload.byteLength} bytes is not a whole number of samples`);
  }
  const count = payload.byteLength / 4;
  if (littleEndian) {
    if (payload.byteOffset % 4 === 0) return new Float32Array(payload.buffer, payload.byteOffset, count);
    const copy = new Uint8Array(payload.byteLength);
    copy.set(payload);
    return new Float32Array(copy.buffer, 0, count);
  }
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}
