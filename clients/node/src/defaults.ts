import * as path from 'node:path';

/** The tool to start and where that choice came from, for error messages. */
export interface BinaryChoice {
  binary: string;
  /** `"the binary option"`, `"$VESK_CAPTURE_PATH"` or `"PATH"`. */
  from: string;
}

/**
 * The tool: the `binary` option when given, else $VESK_CAPTURE_PATH, else
 * `vesk-capture` looked up on the PATH of `env` (as the child is started
 * with that environment).
 */
export function chooseBinary(option: string | undefined, env: NodeJS.ProcessEnv = process.env): BinaryChoice {
  if (option !== undefined) return { binary: option, from: 'the binary option' };
  const fromEnv = env.VESK_CAPTURE_PATH;
  if (fromEnv !== undefined && fromEnv !== '') return { binary: path.resolve(fromEnv), from: '$VESK_CAPTURE_PATH' };
  return { binary: 'vesk-capture', from: 'PATH' };
}

/** Where the client looked, as said in a SpawnError: what was tried and what was not set. */
export function describeChoice(choice: BinaryChoice, env: NodeJS.ProcessEnv = process.env): string {
  if (choice.from !== 'PATH') return `from ${choice.from}`;
  return `looked up on PATH=${env.PATH ?? ''}; no binary option and no $VESK_CAPTURE_PATH given`;
}
