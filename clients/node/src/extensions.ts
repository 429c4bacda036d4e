import { InvalidOptionError } from './errors';

/**
 * Which audio a stream with audio records (VESK_CAPTURE_AUDIO): everything
 * the user hears; all of it but what these processes and their children
 * play (a call app's own playback, say); or only that.
 */
export type AudioSelection = 'system' | { exclude: readonly number[] } | { only: readonly number[] };

/** Thumbnail box limits of the tool (VESK_CAPTURE_THUMBNAIL_SIZE); sides must be even. */
export const THUMBNAIL_LIMITS = {
  width: { min: 32, max: 2560, default: 320 },
  height: { min: 18, max: 1440, default: 180 },
} as const;

const MAX_PID = 2147483647;

function pids(name: string, list: unknown): string {
  if (!Array.isArray(list) || list.length === 0) {
    throw new InvalidOptionError(name, 'must be a non-empty array of process ids');
  }
  for (const pid of list) {
    if (typeof pid !== 'number' || !Number.isInteger(pid) || pid < 1 || pid > MAX_PID) {
      throw new InvalidOptionError(name, `process ids are integers from 1 to ${MAX_PID}, got ${String(pid)}`);
    }
  }
  return list.join(',');
}

/** The VESK_CAPTURE_AUDIO value for a selection (checked). */
export function audioSelectionValue(selection: AudioSelection): string {
  if (selection === 'system') return 'system';
  if (typeof selection === 'object' && selection !== null) {
    if ('exclude' in selection && !('only' in selection)) return `exclude:${pids('audioSelection.exclude', selection.exclude)}`;
    if ('only' in selection && !('exclude' in selection)) return `only:${pids('audioSelection.only', selection.only)}`;
  }
  throw new InvalidOptionError('audioSelection', 'must be "system", { exclude: [pid, ...] } or { only: [pid, ...] }');
}

/** The VESK_CAPTURE_THUMBNAIL_SIZE value (checked: inside the limits, even sides). */
export function thumbnailSizeValue(size: { width: number; height: number }): string {
  const side = (name: 'width' | 'height', value: unknown): number => {
    const limits = THUMBNAIL_LIMITS[name];
    if (typeof value !== 'number' || !Number.isInteger(value) || value < limits.min || value > limits.max || value % 2 !== 0) {
      throw new InvalidOptionError(
        `thumbnailSize.${name}`,
        `must be an even integer from ${limits.min} to ${limits.max}, got ${String(value)}`,
      );
    }
    return value;
  };
  if (typeof size !== 'object' || size === null) throw new InvalidOptionError('thumbnailSize', 'must be { width, height }');
  return `${side('width', size.width)}x${side('height', size.height)}`;
}

function flag(name: string, value: unknown): string {
  if (typeof value !== 'boolean') throw new InvalidOptionError(name, `must be a boolean, got ${typeof value}`);
  return value ? '1' : '0';
}

/**
 * The child's environment: `base` with the tool's variables for the options
 * that are given (an option left out leaves the variable as `base` has it).
 */
export function extensionEnvironment(
  base: NodeJS.ProcessEnv,
  options: {
    timestamps?: boolean;
    statistics?: boolean;
    audioSelection?: AudioSelection;
    thumbnails?: boolean;
    thumbnailSize?: { width: number; height: number };
  },
): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...base };
  if (options.timestamps !== undefined) env.VESK_CAPTURE_TIMESTAMPS = flag('timestamps', options.timestamps);
  if (options.statistics !== undefined) env.VESK_CAPTURE_STATS = flag('statistics', options.statistics);
  if (options.audioSelection !== undefined) env.VESK_CAPTURE_AUDIO = audioSelectionValue(options.audioSelection);
  if (options.thumbnails !== undefined) env.VESK_CAPTURE_THUMBNAILS = flag('thumbnails', options.thumbnails);
  if (options.thumbnailSize !== undefined) env.VESK_CAPTURE_THUMBNAIL_SIZE = thumbnailSizeValue(options.thumbnailSize);
  return env;
}
