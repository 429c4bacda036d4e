#!/usr/bin/env bash
# Tests the two clients as their users get them, against a built vesk-capture
# under a private Xvfb:
#   - Node: `npm pack` in a copy of clients/node as a fresh clone has it (no
#     node_modules, no dist), the tarball's contents (compiled JavaScript,
#     declarations, README, LICENSE, source maps that point at shipped
#     sources), then an install into a fresh project of it and of the
#     platform package made from the binary (tools/pack-node-platform.sh),
#     imported from ESM and from CommonJS and type-checked (strict, as a user's
#     file that touches no Node global is, with nothing but what the install
#     brought), running listSources(), and, with no binary option, no
#     $VESK_CAPTURE_PATH and no vesk-capture on PATH, listing and 20 frames of
#     a stream from the platform package's binary;
#   - Python: `pip install --no-build-isolation` into a fresh virtual
#     environment of Debian's python3 that sees Debian's setuptools and wheel
#     (so nothing is downloaded), run from outside the tree, typed results
#     from list_sources(); the source distribution (the package and the
#     examples, no tool); the platform wheel, with the tool inside,
#     installed offline into a plain virtual environment, type-checked there
#     with mypy --strict, and then, with no binary argument, no
#     $VESK_CAPTURE_PATH and no vesk-capture on PATH, listing sources and
#     reading 20 frames from the tool inside it.
#
#   tools/test-client-packages.sh [PATH_TO_VESK_CAPTURE]    (default build/src/vesk-capture)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
bin=${1:-$root/build/src/vesk-capture}
[ -x "$bin" ] || { echo "test-client-packages: no vesk-capture at $bin (build first: bash tools/build.sh)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-client-packages.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
fail() { echo "test-client-packages: FAILED: $*" >&2; exit 1; }

# shellcheck source=tools/fresh-copy.sh
source "$root/tools/fresh-copy.sh"

echo "== Node package"
fresh_copy "$root" clients/node "$work/clone"
cp "$root/LICENSE" "$work/root-license"
(cd "$work/clone/clients/node" && npm pack --pack-destination "$work" --loglevel=error >"$work/pack.log" 2>&1) ||
  { cat "$work/pack.log"; fail "npm pack"; }
tarball=$(ls "$work"/vesk-capture-client-*.tgz)
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
node - "$work/unpacked/package" "$work/root-license" <<'EOF' || fail "the tarball's contents"
// Everything the manifest points at ships, the licence is the project's, and
// every source map names files inside the package.
const fs = require('node:fs');
const path = require('node:path');
const [dir, license] = process.argv.slice(2);
const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
const need = [pkg.main, pkg.types, pkg.exports['.'].default, pkg.exports['.'].types, pkg.exports['./package.json'], 'README.md', 'LICENSE'];
for (const f of need) if (!fs.existsSync(path.join(dir, f))) throw new Error(`missing ${f}`);
if (fs.readFileSync(path.join(dir, 'LICENSE'), 'utf8') !== fs.readFileSync(license, 'utf8')) throw new Error('LICENSE differs from the project licence');
if (fs.existsSync(path.join(dir, 'dist', 'test'))) throw new Error('tests ship');
const dist = path.join(dir, 'dist', 'src');
let maps = 0;
let declarationMaps = 0;
for (const f of fs.readdirSync(dist)) {
  if (f.endsWith('.d.ts')) {
    if (!fs.existsSync(path.join(dist, `${f}.map`))) throw new Error(`${f} has no declaration map`);
    declarationMaps++;
  }
  if (!f.endsWith('.js.map') && !f.endsWith('.d.ts.map')) continue;
  maps++;
  for (const s of JSON.parse(fs.readFileSync(path.join(dist, f), 'utf8')).sources) {
    const target = path.resolve(dist, s);
    if (!target.startsWith(dir + path.sep) || !fs.existsSync(target)) throw new Error(`${f} points at ${s}, which does not ship`);
  }
}
if (maps === 0 || declarationMaps === 0) throw new Error('no source or declaration maps (the test would check nothing)');
if (pkg.optionalDependencies?.['vesk-capture-linux-x64'] !== pkg.version) throw new Error('the platform package is not an optional dependency of this version');
console.log(`tarball: ${need.length} entry files present, ${maps} source and declaration maps resolve inside the package`);
EOF

platform=$(bash "$root/tools/pack-node-platform.sh" "$bin" "$work") || fail "the npm platform package"
app=$work/app
mkdir "$app"
(cd "$app" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error "$tarball" "$platform" >"$work/install.log" 2>&1) ||
  { cat "$work/install.log"; fail "npm install of the tarballs"; }
cmp -s "$bin" "$app/node_modules/vesk-capture-linux-x64/bin/vesk-capture" || fail "the platform package did not install its binary"
[ "$(cd "$app" && node -p "require('vesk-capture-client/package.json').version")" = "$(node -p "require('$work/unpacked/package/package.json').version")" ] ||
  fail "the client's package.json is not exported"
cat >"$app/esm.mjs" <<'EOF'
import { listSources, SpawnError } from 'vesk-capture-client';
const r = await listSources();
const displays = r.ok ? r.sources.filter((s) => s.kind === 'display') : [];
if (displays.length === 0 || !displays[0].thumb.startsWith('data:image/jpeg;base64,')) throw new Error(`no display: ${JSON.stringify(r).slice(0, 300)}`);
console.log(`ESM: ${displays[0].title} ${displays[0].width}x${displays[0].height}, id ${displays[0].id}`);
await listSources({ env: { ...process.env, VESK_CAPTURE_PATH: '/nonexistent/vesk-capture' } }).then(
  () => { throw new Error('a missing binary was started'); },
  (e) => { if (!(e instanceof SpawnError) || !e.message.includes('$VESK_CAPTURE_PATH')) throw e; console.log(`ESM: ${e.message}`); },
);
EOF
cat >"$app/cjs.cjs" <<'EOF'
const { listSources } = require('vesk-capture-client');
listSources().then((r) => {
  const d = r.ok && r.sources.find((s) => s.kind === 'display');
  if (!d) throw new Error(`no display: ${JSON.stringify(r).slice(0, 300)}`);
  console.log(`CommonJS: ${d.title} ${d.width}x${d.height}`);
});
EOF
cat >"$app/typed.ts" <<'EOF'
import { listSources, ListResponse, SourceItem } from 'vesk-capture-client';
export async function first(): Promise<SourceItem | undefined> {
  const r: ListResponse = await listSources({ timeoutMs: 5000 });
  return r.ok ? r.sources[0] : undefined;
}
EOF
cat >"$app/plain.ts" <<'EOF'
// Touches no Node global: the client's declarations must bring what they need.
import { startStream, StreamEndedError } from 'vesk-capture-client';
export async function size(id: string): Promise<string> {
  const s = startStream({ kind: 'display', id, fps: 10 });
  try {
    const r = await s.whenReady();
    return `${r.width}x${r.height}`;
  } catch (e) {
    return e instanceof StreamEndedError ? e.message : 'unknown';
  } finally {
    await s.stop();
  }
}
EOF
# The declarations, type-checked as a TypeScript user would (the compiler from the copy's dev dependencies).
node_modules=$work/clone/clients/node/node_modules
(cd "$app" && node "$node_modules/typescript/bin/tsc" --noEmit --strict --module node16 --moduleResolution node16 \
  --typeRoots "$node_modules/@types" --types node typed.ts) || fail "the declarations do not type-check"
(cd "$app" && node "$node_modules/typescript/bin/tsc" --noEmit --strict --module node16 --moduleResolution node16 plain.ts) ||
  fail "a strict user file that names no Node type does not compile with what the install brought"
echo "TypeScript: the installed declarations type-check, and bring the Node types they use"

echo "== Python package"
fresh_copy "$root" clients/python "$work/clone"
# Debian's interpreter, whatever else PATH offers first.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index --disable-pip-version-check -q \
  "$work/clone/clients/python" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
site=$("$work/venv/bin/python" -c 'import vesk_capture, os; print(os.path.dirname(vesk_capture.__file__))')
case "$site" in "$work/venv/"*) ;; *) fail "vesk_capture imported from $site, not the environment" ;; esac
[ -f "$site/py.typed" ] || fail "py.typed is not installed"
cmp -s "$root/LICENSE" "$(ls -d "$work"/venv/lib/python3*/site-packages/vesk_capture_client-*.dist-info)/LICENSE" ||
  fail "the installed LICENSE is not the project's"
cat >"$work/list.py" <<'EOF'
import dataclasses
import vesk_capture as vc

r = vc.list_sources()
assert isinstance(r, vc.ListResponse) and dataclasses.is_dataclass(r), r
displays = [s for s in r.sources if s.kind == 'display']
assert r.ok and displays and isinstance(displays[0], vc.SourceItem), r
assert vc.thumbnail_jpeg(displays[0])[:2] == b'\xff\xd8'
print(f'Python: {displays[0].title} {displays[0].width}x{displays[0].height}, id {displays[0].id}')
EOF

echo "== Python source distribution"
(cd "$work/clone/clients/python" && "$py" -c 'import sys; from setuptools import build_meta
print(build_meta.build_sdist(sys.argv[1]))' "$work/sdist" >"$work/sdist.log" 2>&1) ||
  { cat "$work/sdist.log"; fail "building the source distribution"; }
sdist_files=$(tar -tzf "$work"/sdist/vesk-capture-client-*.tar.gz | sed 's|^[^/]*/||' | grep -v '/$' | sort | tr '\n' ' ')
for f in examples/save_frames.py vesk_capture/__init__.py vesk_capture/py.typed LICENSE README.md setup.py; do
  case " $sdist_files" in *" $f "*) ;; *) fail "the source distribution lacks $f: $sdist_files" ;; esac
done
case "$sdist_files" in *vesk_capture/bin/*) fail "the source distribution carries a tool" ;; esac
echo "source distribution: $(echo "$sdist_files" | wc -w) files, examples/ included"

echo "== Python platform wheel (the tool inside)"
wheel=$(bash "$root/tools/python-wheel.sh" "$work/wheels" "$bin") || fail "building the platform wheel"
# A plain environment: no system packages, no build backend; pip installs the wheel offline.
"$py" -m venv "$work/plain"
"$work/plain/bin/pip" install --no-index --disable-pip-version-check -q "$wheel" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; fail "pip install $(basename "$wheel") into a plain environment"; }
packaged=$("$work/plain/bin/python" -c 'import vesk_capture._child as c; print(c.PACKAGED_BINARY)')
case "$packaged" in "$work/plain/"*) ;; *) fail "the packaged tool is at $packaged, not in the environment" ;; esac
[ -x "$packaged" ] && cmp -s "$packaged" "$bin" || fail "the installed wheel's tool is not the built one, or not executable"
echo "installed $(basename "$wheel"); the tool at ${packaged#"$work"/}"
cat >"$work/typed.py" <<'EOF'
from typing import List
import vesk_capture as vc

def displays() -> List[vc.SourceItem]:
    return [s for s in vc.list_sources(thumbnails=False).sources if s.kind == 'display']
EOF
"$py" -m mypy --strict --python-executable "$work/plain/bin/python" --cache-dir "$work/mypy-cache" \
  "$work/typed.py" >"$work/mypy.log" 2>&1 || { cat "$work/mypy.log"; fail "mypy --strict against the installed wheel"; }
echo "mypy --strict: a user file type-checks against the installed wheel"

cat >"$app/platform.mjs" <<'EOF'
// No binary option, no $VESK_CAPTURE_PATH, no vesk-capture on PATH: the platform package's binary.
import { listSources, startStream } from 'vesk-capture-client';
const r = await listSources();
const display = r.ok && r.sources.find((s) => s.kind === 'display');
if (!display) throw new Error(`no display: ${JSON.stringify(r).slice(0, 300)}`);
const stream = startStream(display, { maxWidth: 640, maxHeight: 360, fps: 30 });
const ready = await stream.whenReady();
let frames = 0;
for await (const jpeg of stream.frames()) {
  if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8) throw new Error(`frame ${frames} is not a JPEG image`);
  if (++frames === 20) break;
}
const end = await stream.stop();
if (end.reason.type !== 'stopped-by-host') throw new Error(`the stream ended: ${JSON.stringify(end.reason)}`);
console.log(`platform package: ${display.title} listed, ${frames} frames of ${ready.width}x${ready.height}`);
EOF

echo "== against the real binary under Xvfb"
# ESM through $VESK_CAPTURE_PATH, CommonJS and Python through PATH, as an installed tool is found.
xvfb-run -a -s "-screen 0 1024x576x24 -nolisten tcp" bash -c '
  set -e
  cd "$1"
  VESK_CAPTURE_PATH=$2 node esm.mjs
  PATH=$(dirname "$2"):$PATH node cjs.cjs
  # A still X11 screen sends no frames: keep it changing.
  (while :; do xsetroot -solid red; sleep 0.02; xsetroot -solid blue; sleep 0.02; done) &
  painter=$!
  nodedir=$(dirname "$(command -v node)")
  ! PATH=$nodedir command -v vesk-capture >/dev/null || { echo "vesk-capture is beside node on PATH" >&2; exit 1; }
  PATH=$nodedir env -u VESK_CAPTURE_PATH node platform.mjs
  kill $painter
  cd /
  PATH=$(dirname "$2"):$PATH "$3/venv/bin/python" "$3/list.py"
  env -i HOME="$3" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH=/usr/bin:/bin \
    "$3/plain/bin/python" "$5" "$4"
' _ "$app" "$bin" "$work" "$packaged" "$root/tools/python-wheel-smoke.py" || fail "listing sources and reading frames through the installed packages"
echo "test-client-packages: both packages install and list sources; the platform wheel streams from its own tool"
