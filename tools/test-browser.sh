#!/usr/bin/env bash
# Runs the tests of the demo page (clients/demo): its server's tests with a
# stand-in capture tool, then the page in headless Chromium against the real
# vesk-capture on a private demo desktop (X server, window manager, animated
# test windows, audio server playing a tone). Builds nothing in C++: build
# first (bash tools/build.sh).
#
#   tools/test-browser.sh [PATH-TO-vesk-capture]
#
# The tool defaults to $VESK_CAPTURE_BIN, else build/src/vesk-capture; the
# test window to $VESK_TEST_WINDOW, else tools/test-window/vesk-test-window
# in the same build folder; Chromium to $VESK_CHROMIUM, else the one on PATH.
# Installs the Node packages (npm ci) and builds the Node client only when
# they are missing or older than their sources. Screenshots and the server
# log are kept in $VESK_DEMO_ARTIFACTS (default clients/demo/test-artifacts).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'test-browser: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

case "${1:-}" in
  -h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
[ $# -le 1 ] || die "usage: $0 [PATH-TO-vesk-capture]"

binary=${1:-${VESK_CAPTURE_BIN:-$root/build/src/vesk-capture}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
[ -x "$binary" ] || die "no vesk-capture at $binary (build first: bash tools/build.sh)"
test_window=${VESK_TEST_WINDOW:-$(dirname "$(dirname "$binary")")/tools/test-window/vesk-test-window}
[ -x "$test_window" ] || die "no vesk-test-window at $test_window (build first: bash tools/build.sh)"
chromium=${VESK_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] && [ -x "$chromium" ] || die "no Chromium found (run: bash tools/install-deps.sh, or set VESK_CHROMIUM)"
for tool in node npm Xvfb openbox pulseaudio; do
  command -v "$tool" >/dev/null || die "$tool is missing (run: bash tools/install-deps.sh)"
done
artifacts=${VESK_DEMO_ARTIFACTS:-$root/clients/demo/test-artifacts}

# npm ci only when node_modules is absent or older than the lock file.
install_packages() {
  local dir=$1
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    say "npm ci in ${dir#"$root"/}"
    # The demo takes the client from ../node as a link, as newer npm does by
    # default; Debian 12's npm 9 would pack it and then want the client's own
    # dependencies in the demo's lock file.
    (cd "$dir" && npm ci --install-links=false --no-audit --no-fund --loglevel=error)
  fi
}

client="$root/clients/node"
demo="$root/clients/demo"
install_packages "$client"
built="$client/dist/src/index.js"
if [ ! -f "$built" ] || [ -n "$(find "$client/src" "$client/package.json" "$client/tsconfig.json" -newer "$built" -print -quit)" ]; then
  say "building the Node client"
  (cd "$client" && npm run --silent build)
fi
install_packages "$demo"

say "tool $binary; Chromium $chromium"
status=0
(
  cd "$demo"
  VESK_REQUIRE_BROWSER_TEST=1 VESK_CAPTURE_BIN="$binary" VESK_TEST_WINDOW="$test_window" \
    VESK_CHROMIUM="$chromium" VESK_DEMO_ARTIFACTS="$artifacts" \
    node --test --test-concurrency=1 test/*.test.mjs
) || status=$?
say "screenshots and logs: $artifacts"
if [ "$status" -ne 0 ]; then
  say "FAILED (status $status)"
  exit "$status"
fi
say "all demo page tests passed"
