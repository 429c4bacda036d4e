#!/usr/bin/env bash
# Configures and builds vesk-capture into a build directory. Warnings are
# errors.
#
#   tools/build.sh [--lean | --portable] [BUILD_DIR] [extra cmake arguments...]
#
#   (default)  RelWithDebInfo, with the tests, test helpers and benchmarks;
#              BUILD_DIR defaults to build
#   --lean     just the tool: Release, no tests, no benchmarks (needs only
#              what `tools/install-deps.sh --build-only` installs); BUILD_DIR
#              defaults to build-release. Then `cmake --install BUILD_DIR` or
#              `cpack --config BUILD_DIR/CPackConfig.cmake -G DEB`.
#   --portable like --lean, with libjpeg-turbo, libyuv and the C++ runtime
#              linked into the binary, which needs glibc 2.34 or later and
#              the desktop's own libraries only; BUILD_DIR defaults to
#              build-portable (the binary of the release tarball)
#   -h, --help this text
#
# Compile jobs: $VESK_BUILD_JOBS, else one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
lean=0
portable=0
case "${1:-}" in
  -h | --help)
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  --lean)
    lean=1
    shift
    ;;
  --portable)
    portable=1
    shift
    ;;
esac
if [ "$portable" -eq 1 ]; then
  dir=${1:-build-portable}
  flags=(-DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF -DVESK_PORTABLE=ON)
elif [ "$lean" -eq 1 ]; then
  dir=${1:-build-release}
  flags=(-DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF)
else
  dir=${1:-build}
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
shift || true
jobs=${VESK_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$dir"
cmake -S . -B "$dir" "${flags[@]}" -DVESK_WERROR=ON "$@" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log" >&2
  exit 1
}
cmake --build "$dir" -j "$jobs"
