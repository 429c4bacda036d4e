import * as fs from 'node:fs';
import * as path from 'node:path';

/** The tool to start, where that choice came from and what was passed over, for error messages. */
export interface BinaryChoice {
  binary: string;
  /** `"the binary option"`, `"$VESK_CAPTURE_PATH"`, `"the package <name>"` or `"PATH"`. */
  from: string;
  /** Each place looked at before the one chosen, with why it was passed over. */
  passedOver: string[];
}

/** The npm package that carries the binary for this platform, e.g. `vesk-capture-linux-x64`. */
export function platformPackageName(platform: string = process.platform, arch: string = process.arch): string {
  return `vesk-capture-${platform}-${arch}`;
}

/** The binary inside the platform package, relative to its folder. */
export const PLATFORM_PACKAGE_BINARY = 'bin/vesk-capture';

/**
 * The platform package's binary as this client's require() finds it (the
 * package is an optional dependency of the client, so npm installs it beside
 * the client on a matching platform only): its path, or why there is none.
 */
export function findPlatformBinary(name: string = platformPackageName()): { binary: string } | { missing: string } {
  let manifest: string;
  try {
    manifest = require.resolve(`${name}/package.json`);
  } catch {
    return { missing: 'not installed' };
  }
  const binary = path.join(path.dirname(manifest), PLATFORM_PACKAGE_BINARY);
  if (!fs.existsSync(binary)) return { missing: `installed at ${path.dirname(manifest)} without ${PLATFORM_PACKAGE_BINARY}` };
  return { binary };
}

/**
 * The tool: the `binary` option when given, else $VESK_CAPTURE_PATH, else the
 * binary of the platform package, else `vesk-capture` looked up on the PATH
 * of `env` (as the child is started with that environment).
 */
export function chooseBinary(
  option: string | undefined,
  env: NodeJS.ProcessEnv = process.env,
  findPackage: (name: string) => { binary: string } | { missing: string } = findPlatformBinary,
): BinaryChoice {
  if (option !== undefined) return { binary: option, from: 'the binary option', passedOver: [] };
  const passedOver = ['no binary option'];
  const fromEnv = env.VESK_CAPTURE_PATH;
  if (fromEnv !== undefined && fromEnv !== '') return { binary: path.resolve(fromEnv), from: '$VESK_CAPTURE_PATH', passedOver };
  passedOver.push('no $VESK_CAPTURE_PATH');
  const name = platformPackageName();
  const found = findPackage(name);
  if ('binary' in found) return { binary: found.binary, from: `the package ${name}`, passedOver };
  passedOver.push(`the package ${name} ${found.missing}`);
  return { binary: 'vesk-capture', from: 'PATH', passedOver };
}

/**
 * Where the client looked, as said in a SpawnError. A binary that was chosen
 * is the only place tried (the client never falls through to the next one);
 * a PATH lookup names every place that came before it and why it was passed over.
 */
export function describeChoice(choice: BinaryChoice, env: NodeJS.ProcessEnv = process.env): string {
  if (choice.from !== 'PATH') return `from ${choice.from}`;
  return `looked up on PATH=${env.PATH ?? ''}; ${choice.passedOver.join(', ')}`;
}
