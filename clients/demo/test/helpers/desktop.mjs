// Starts and stops the private demo desktop (X server, window manager, test
// windows, audio server with a tone) through tools/demo-desktop.sh.

import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..', '..', '..');
const SCRIPT = path.join(REPO, 'tools', 'demo-desktop.sh');

// Parses the shell assignments the script prints: export K='V' and K='V'.
export function parseAssignments(text) {
  const vars = {};
  for (const line of text.split('\n')) {
    const m = /^(?:export )?([A-Z_][A-Z0-9_]*)='([^']*)'$/.exec(line.trim());
    if (m) vars[m[1]] = m[2];
  }
  return vars;
}

export function startDesktop({ testWindow, size = '1280x720' } = {}) {
  const args = [SCRIPT, '--size', size];
  if (testWindow) args.push('--test-window', testWindow);
  return new Promise((resolve, reject) => {
    execFile('bash', args, { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`demo desktop did not start: ${err.message}\n${stderr}`));
        return;
      }
      const vars = parseAssignments(stdout);
      if (!vars.DISPLAY || !vars.VESK_DEMO_DIR || !vars.PULSE_SERVER) {
        reject(new Error(`unexpected demo desktop output:\n${stdout}`));
        return;
      }
      const env = {};
      for (const k of ['DISPLAY', 'XAUTHORITY', 'PULSE_SERVER', 'PULSE_RUNTIME_PATH', 'PULSE_COOKIE', 'PULSE_CLIENTCONFIG']) {
        if (vars[k]) env[k] = vars[k];
      }
      resolve({
        env,
        dir: vars.VESK_DEMO_DIR,
        windows: (vars.VESK_DEMO_WINDOWS || '').split(/\s+/).filter(Boolean),
        stop: () => stopDesktop(vars.VESK_DEMO_DIR),
      });
    });
  });
}

export function stopDesktop(dir) {
  return new Promise((resolve) => {
    execFile('bash', [SCRIPT, '--stop', dir], { timeout: 20000 }, () => resolve());
  });
}
