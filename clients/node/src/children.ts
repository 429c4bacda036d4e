import type { ChildProcess } from 'node:child_process';

/**
 * Children that are still running. When the owning Node process exits (even
 * through process.exit()), every one of them is killed, so a host never
 * leaves a capture running behind it. If the owner dies by a signal instead,
 * the kernel closes its end of the child's stdin and the tool stops itself
 * on end of file.
 */
const live = new Set<ChildProcess>();
let hooked = false;

function killAll(): void {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {
      // Already gone: nothing to do while exiting.
    }
  }
  live.clear();
}

export function trackChild(child: ChildProcess): void {
  if (!hooked) {
    process.on('exit', killAll);
    hooked = true;
  }
  live.add(child);
  // 'exit' (not 'close'): once reaped, the pid may belong to someone else.
  child.once('exit', () => live.delete(child));
  child.once('error', () => {
    if (child.pid === undefined) live.delete(child);
  });
}

/** Number of tracked children still running (for tests and diagnostics). */
export function liveChildCount(): number {
  return live.size;
}
