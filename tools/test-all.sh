#!/usr/bin/env bash
# Runs every check of the project on this machine, as root on Debian 12:
# installs the packages, checks formatting, builds (warnings are errors) and
# runs the unit, backend and end-to-end tests, the clients' tests, the client
# packages and the Debian package as users install them, then the tests again
# under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and the fuzzers. The end-to-end tests start their own X server, window
# manager and audio server; nothing else needs to be running.
#
#   tools/test-all.sh                   every stage, in order
#   tools/test-all.sh --only e2e,deb    only these stages (the build they
#                                       need is brought up to date first)
#   tools/test-all.sh --list            the stages
#   tools/test-all.sh -h | --help       this text
#
# Each stage prints its duration; a summary of all of them comes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

stages=(packages formatting build unit backend e2e more-tests clients client-packages release deb wheel-root arm64 newer-debian newer-desktops browser asan tsan fuzz)
describe() {
  case "$1" in
    packages) echo "Debian packages the build and the tests need (tools/install-deps.sh)" ;;
    formatting) echo "clang-format on every C++ file" ;;
    build) echo "RelWithDebInfo build with the tests, warnings as errors (build/)" ;;
    unit) echo "unit tests" ;;
    backend) echo "backend tests against real libraries and private servers" ;;
    e2e) echo "end-to-end tests of the binary on X11 and Wayland" ;;
    more-tests) echo "the tests of every other label (gnome, kde, ...)" ;;
    clients) echo "Node and Python clients' tests against the built binary" ;;
    client-packages) echo "npm tarball and pip package installed fresh, run against the built binary" ;;
    release) echo "lean Release build of just the tool, warnings as errors (build-release/), and the release artefacts (tools/release.sh)" ;;
    deb) echo "cmake --install, cpack -G DEB, apt-get install into a fresh Debian 12 root" ;;
    wheel-root) echo "the Python platform wheel (portable tool inside) pip-installed in a fresh Debian 12 root: list and 20 frames under Xvfb" ;;
    arm64) echo "the 64-bit ARM release cross-built (release.sh --arch arm64), its backend tests and its tool under qemu-aarch64-static against x86 servers: X11, sway, mutter (tools/test-arm64.sh)" ;;
    newer-debian) echo "the tool and its tests built with Debian 13's g++ and clang in a root of that release (tools/test-newer-debian.sh)" ;;
    newer-desktops) echo "the Wayland and GNOME tests and the Debian package on Debian unstable's sway, mutter, portal and PipeWire (tools/test-newer-desktops.sh)" ;;
    browser) echo "demo page in headless Chromium against the demo desktop" ;;
    asan) echo "AddressSanitizer+UndefinedBehaviorSanitizer build and its tests" ;;
    tsan) echo "ThreadSanitizer build: unit, backend and end-to-end tests (X11, Wayland, GNOME, KDE) under it" ;;
    fuzz) echo "libFuzzer targets (tools/fuzz.sh)" ;;
  esac
}

selected=("${stages[@]}")
case "${1:-}" in
  -h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  --list)
    for s in "${stages[@]}"; do printf '%-16s %s\n' "$s" "$(describe "$s")"; done
    exit 0
    ;;
  --only)
    [ -n "${2:-}" ] || { echo "test-all.sh: --only needs stages (see --list)" >&2; exit 2; }
    IFS=, read -r -a selected <<<"$2"
    for s in "${selected[@]}"; do
      [ -n "$(describe "$s")" ] || { echo "test-all.sh: no stage '$s' (see --list)" >&2; exit 2; }
    done
    ;;
  "") ;;
  *)
    echo "test-all.sh: unknown argument '$1' (see --help)" >&2
    exit 2
    ;;
esac

# The builds later stages need, each made at most once per run.
built=" "
# Stages run as the condition of an `if`, where `set -e` does not apply:
# every step of a stage chains with && or returns on failure itself.
need() {
  case "$built" in *" $1 "*) return 0 ;; esac
  case "$1" in
    build) bash tools/build.sh build ;;
    release) bash tools/build.sh --lean build-release ;;
    portable) bash tools/build.sh --portable build-portable ;;
    asan) bash tools/build.sh build-asan -DVESK_SANITIZE=address -DVESK_BUILD_BENCH=OFF ;;
    tsan) bash tools/build.sh build-tsan -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF ;;
  esac || return 1
  built="$built$1 "
}
ctest_label() { ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300 -L "$2"; }

run_stage() {
  case "$1" in
    packages) bash tools/install-deps.sh ;;
    formatting)
      mapfile -t sources < <(git ls-files '*.cc' '*.h')
      if [ "${#sources[@]}" -gt 0 ]; then clang-format --dry-run --Werror "${sources[@]}"; fi
      ;;
    build) need build ;;
    unit | backend | e2e)
      need build && ctest_label build "^$1\$"
      ;;
    more-tests)
      need build && ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 -LE '^(unit|backend|e2e)$'
      ;;
    clients)
      need build && bash tools/test-clients.sh build/src/vesk-capture
      ;;
    client-packages)
      need build && bash tools/test-client-packages.sh build/src/vesk-capture
      ;;
    release) need release && bash tools/test-release.sh build-release ;;
    deb)
      # The package users get: the lean Release build.
      need release && bash tools/test-deb.sh build-release
      ;;
    wheel-root) need portable && bash tools/test-wheel-root.sh build-portable ;;
    arm64) bash tools/install-deps.sh --arm64 && need build && bash tools/test-arm64.sh build build-arm64 ;;
    newer-debian) bash tools/test-newer-debian.sh trixie ;;
    newer-desktops) need build && need release && bash tools/test-newer-desktops.sh build build-release ;;
    browser)
      need build && bash tools/test-browser.sh build/src/vesk-capture
      ;;
    asan)
      need asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_label build-asan 'unit|backend|e2e|gnome|kde'
      ;;
    tsan)
      # The end-to-end harness hands TSAN_OPTIONS to the tool it runs and
      # fails a test whose tool reported anything. atexit_sleep_ms: the
      # sanitizer waits this long at exit for races of threads still running
      # (a second by default, which the stop bounds of the tests leave no
      # room for).
      need tsan &&
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=100:suppressions=$PWD/tools/tsan-suppressions.txt \
          ctest_label build-tsan 'unit|backend|e2e|gnome|kde'
      ;;
    fuzz) bash tools/fuzz.sh ;;
  esac
}

start=$(date +%s)
summary=()
for s in "${selected[@]}"; do
  printf '\n== %s: %s\n' "$s" "$(describe "$s")"
  t0=$(date +%s)
  if ! run_stage "$s"; then
    printf '\n== %s FAILED after %ss\n' "$s" "$(($(date +%s) - t0))" >&2
    exit 1
  fi
  took=$(($(date +%s) - t0))
  printf -- '-- %s: %ss\n' "$s" "$took"
  summary+=("$(printf '%-16s %5ss' "$s" "$took")")
done
printf '\n== durations\n'
printf '%s\n' "${summary[@]}"
printf '%-16s %5ss\n' total "$(($(date +%s) - start))"
echo "all checks passed"
