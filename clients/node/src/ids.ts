import { InvalidOptionError } from './errors';

/**
 * Source identifiers are unsigned 64-bit numbers. JavaScript numbers lose
 * precision above 2^53, so this package carries an identifier as its
 * canonical decimal text (no sign, no leading zeros) and converts to `bigint`
 * on request. Compare identifiers as strings or with `sameSourceId`.
 */
export type SourceId = string;

/** The largest identifier the tool accepts: 2^64 - 1. */
export const MAX_SOURCE_ID = (1n << 64n) - 1n;

const DECIMAL = /^[0-9]+$/;

/**
 * Turns a string, bigint or number into the canonical decimal text of an
 * unsigned 64-bit identifier. Strings must be plain decimal digits; numbers
 * must be safe integers (larger ids cannot be represented exactly as a
 * number: pass them as text or bigint). Throws `InvalidOptionError`.
 */
export function normalizeSourceId(id: string | bigint | number, option = 'id'): SourceId {
  let value: bigint;
  if (typeof id === 'string') {
    if (!DECIMAL.test(id)) {
      throw new InvalidOptionError(option, `must be decimal digits only, got ${JSON.stringify(id)}`);
    }
    value = BigInt(id);
  } else if (typeof id === 'bigint') {
    value = id;
  } else if (typeof id === 'number') {
    if (!Number.isSafeInteger(id)) {
      throw new InvalidOptionError(option, `must be a safe integer (pass larger ids as a string or bigint), got ${id}`);
    }
    value = BigInt(id);
  } else {
    throw new InvalidOptionError(option, `must be a string, bigint or number, got ${typeof id}`);
  }
  if (value < 0n || value > MAX_SOURCE_ID) {
    throw new InvalidOptionError(option, `must be between 0 and ${MAX_SOURCE_ID}, got ${value}`);
  }
  return value.toString();
}

/** The identifier as a bigint. */
export function sourceIdToBigInt(id: SourceId | { id: SourceId }): bigint {
  return BigInt(normalizeSourceId(typeof id === 'object' ? id.id : id));
}

/** True when both denote the same identifier, whatever their form. */
export function sameSourceId(a: string | bigint | number, b: string | bigint | number): boolean {
  return normalizeSourceId(a) === normalizeSourceId(b);
}
