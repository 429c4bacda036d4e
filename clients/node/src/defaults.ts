import * as path from 'node:path';

/**
 * The binary used when no `binary` option is given: $VESK_CAPTURE_BIN, or
 * `vesk-capture` looked up on PATH.
 */
export function defaultBinary(env: NodeJS.ProcessEnv = process.env): string {
  const fromEnv = env.VESK_CAPTURE_BIN;
  return fromEnv !== undefined && fromEnv !== '' ? path.resolve(fromEnv) : 'vesk-capture';
}
