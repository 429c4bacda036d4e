import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, test } from 'node:test';
import { packageRoot } from './helpers';

/** The package's own modules each module of src/ reads, by every spelling TypeScript accepts. */
function localImports(source: string): string[] {
  const found = new Set<string>();
  const spellings = [/\bfrom\s+'(\.[^']*)'/g, /\bimport\s*\(\s*'(\.[^']*)'\s*\)/g, /\brequire\s*\(\s*'(\.[^']*)'\s*\)/g, /^\s*import\s+'(\.[^']*)'/gm];
  for (const re of spellings) for (const m of source.matchAll(re)) found.add(path.basename(m[1]).replace(/\.js$/, ''));
  return [...found];
}

/** The first import cycle among the modules, as a path of names, or null. */
function findCycle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const trail: string[] = [];
  const visit = (name: string): string[] | null => {
    if (state.get(name) === 'done') return null;
    if (state.get(name) === 'open') return [...trail.slice(trail.indexOf(name)), name];
    state.set(name, 'open');
    trail.push(name);
    for (const next of graph.get(name) ?? []) {
      const cycle = visit(next);
      if (cycle !== null) return cycle;
    }
    trail.pop();
    state.set(name, 'done');
    return null;
  };
  for (const name of graph.keys()) {
    const cycle = visit(name);
    if (cycle !== null) return cycle;
  }
  return null;
}

describe('the modules of src/', () => {
  test('the cycle finder sees a cycle through a type-only import and passes a tree', () => {
    const looped = new Map<string, string[]>();
    looped.set('errors', localImports("import type { EndInfo } from './stream';"));
    looped.set('stream', localImports("import { SpawnError } from './errors';\nconst x: import('./end').EndInfo;"));
    looped.set('end', []);
    assert.deepEqual(findCycle(looped), ['errors', 'stream', 'errors']);
    looped.set('errors', []);
    assert.equal(findCycle(looped), null);
  });

  test('import no module that imports them back', () => {
    const dir = path.join(packageRoot, 'src');
    const graph = new Map<string, string[]>();
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.ts'))) {
      graph.set(file.replace(/\.ts$/, ''), localImports(fs.readFileSync(path.join(dir, file), 'utf8')));
    }
    assert.ok((graph.get('index') ?? []).includes('stream'), 'the import reader finds index.ts reading stream.ts');
    assert.equal(findCycle(graph), null);
  });
});
