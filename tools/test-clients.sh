#!/usr/bin/env bash
# Tests the host-side clients against an already built vesk-capture:
# installs the Node package's dev dependencies (npm ci), builds and tests it,
# then runs the Python client's tests. The real-binary tests start their own
# private X server, window manager and (when installed) audio server.
#
#   tools/test-clients.sh [PATH_TO_VESK_CAPTURE]
#
# The binary: the argument, else $VESK_CAPTURE_BIN, else build/src/vesk-capture.
# The test window: $VESK_TEST_WINDOW_BIN, else next to the binary's build tree
# (tools/test-window/vesk-test-window). Exits non-zero if anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bin=${1:-${VESK_CAPTURE_BIN:-$root/build/src/vesk-capture}}
[ -x "$bin" ] || { echo "test-clients: no vesk-capture at $bin (build first: bash tools/build.sh)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
window=${VESK_TEST_WINDOW_BIN:-$(dirname "$(dirname "$bin")")/tools/test-window/vesk-test-window}
[ -x "$window" ] || { echo "test-clients: no vesk-test-window at $window (set VESK_TEST_WINDOW_BIN)" >&2; exit 1; }
export VESK_CAPTURE_BIN=$bin VESK_TEST_WINDOW_BIN=$window
echo "test-clients: vesk-capture $VESK_CAPTURE_BIN"

status=0
logs=$(mktemp -d "${TMPDIR:-/tmp}/vesk-test-clients.XXXXXX")
trap 'rm -rf -- "$logs"' EXIT

echo "== Node client (clients/node)"
(
  cd "$root/clients/node"
  npm ci --no-audit --no-fund --loglevel=error
  npm test
) >"$logs/node.log" 2>&1 || status=1
if [ "$status" -ne 0 ]; then
  cat "$logs/node.log"
else
  # The runner's summary: counts of tests, passes, failures.
  grep -E '^# (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) ' "$logs/node.log"
fi

echo "== Python client (clients/python)"
if python3 -m unittest discover -s "$root/clients/python/tests" -t "$root/clients/python/tests" >"$logs/python.log" 2>&1; then
  grep -E '^(Ran [0-9]+ tests|OK)' "$logs/python.log"
else
  cat "$logs/python.log"
  status=1
fi

if [ "$status" -eq 0 ]; then echo "test-clients: all client tests passed"; else echo "test-clients: FAILED" >&2; fi
exit "$status"
