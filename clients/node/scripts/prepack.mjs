// Builds what the package ships (dist/src: JavaScript, declarations and
// source maps of src/, which ships too) afresh before `npm pack` or
// `npm publish`. In a fresh clone the compiler is not there yet: the pinned
// dev dependencies are installed first (without scripts, so this does not
// run again).
import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const npm = process.env.npm_execpath;

if (!fs.existsSync(tsc)) {
  console.error('prepack: installing the dev dependencies (npm ci) to build');
  const args = ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'];
  // Under npm, npm_execpath is its CLI script; run it with this Node.
  if (npm !== undefined && npm.endsWith('.js')) execFileSync(process.execPath, [npm, ...args], { cwd: root, stdio: 'inherit' });
  else execFileSync('npm', args, { cwd: root, stdio: 'inherit' });
}
// A file left over from an earlier build would otherwise ship.
fs.rmSync(path.join(root, 'dist', 'src'), { recursive: true, force: true });
execFileSync(process.execPath, [tsc, '-p', path.join(root, 'tsconfig.build.json')], { cwd: root, stdio: 'inherit' });
