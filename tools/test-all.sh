#!/usr/bin/env bash
# Runs every check of the project on this machine, as root on Debian 12:
# installs the packages, checks formatting, builds (warnings are errors) and
# runs the unit, backend and end-to-end tests, then again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
# The end-to-end tests start their own X server, window manager and audio
# server; nothing else needs to be running.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s (%ss)\n' "$*" "$(($(date +%s) - start))"; }

step "packages"
bash tools/install-deps.sh

step "formatting"
mapfile -t sources < <(git ls-files '*.cc' '*.h')
if [ "${#sources[@]}" -gt 0 ]; then
  clang-format --dry-run --Werror "${sources[@]}"
fi

step "build"
bash tools/build.sh build

step "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

step "host clients (Node, Python) against the built binary"
bash tools/test-clients.sh build/src/vesk-capture

step "client packages (npm tarball, pip) installed and run against the built binary"
bash tools/test-client-packages.sh build/src/vesk-capture

step "demo page in headless Chromium against the demo desktop"
bash tools/test-browser.sh build/src/vesk-capture

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
bash tools/build.sh build-asan -DVESK_SANITIZE=address -DVESK_BUILD_BENCH=OFF
step "tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -L 'unit|backend|e2e'

step "ThreadSanitizer build"
bash tools/build.sh build-tsan -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF
step "tests under TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -L 'unit|backend'

step "fuzzing"
bash tools/fuzz.sh

step "all checks passed"
