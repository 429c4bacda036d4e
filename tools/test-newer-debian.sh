#!/usr/bin/env bash
# Builds the project as users of a newer Debian release do, in a root file
# system of that release (default Debian 13, trixie): its packages installed
# by the project's own tools/install-deps.sh --build-only (and the test
# libraries), then the tool, its tests and benchmarks with that release's
# g++, warnings as errors, the unit tests run there, and the same build with
# its clang. Needs root (debootstrap, chroot, mounts). The root with its
# packages is made once per machine and kept in $VESK_ROOT_CACHE (default
# /var/cache/vesk-capture), named by the release and the install scripts'
# contents, so a change of the package lists makes a new one.
#
#   tools/test-newer-debian.sh [SUITE]    (default trixie; unstable works too)
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h | --help)
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
esac
suite=${1:-trixie}
# shellcheck source=tools/debian-root.sh
source "$project/tools/debian-root.sh"
fail() { echo "test-newer-debian: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and mounts need it)"

key=$(cat "$project/tools/install-deps.sh" "$project/tools/wayland-protocols.sh" | sha256sum | cut -c1-12)
cache_dir=${VESK_ROOT_CACHE:-/var/cache/vesk-capture}
cache=$cache_dir/$suite-build-$key.tar
work=$(mktemp -d /tmp/vesk-newer-debian.XXXXXX)
root=$work/root
cleanup() { debian_root_remove "$root" && rm -rf -- "$work"; }
trap cleanup EXIT
in_root() { debian_root_run "$root" "$@"; }
# shellcheck source=tools/fresh-copy.sh
source "$project/tools/fresh-copy.sh"
# The project as a fresh clone has it, in the root.
copy_project() {
  rm -rf -- "$root/root/vesk"
  fresh_copy "$project" . "$root/root/vesk"
}

t0=$(date +%s)
if [ -s "$cache" ]; then
  mkdir -p "$root"
  tar -xf "$cache" -C "$root"
  debian_root_mount "$root"
  echo "== $suite root with its build packages, from $cache"
else
  DEBIAN_ROOT_SUITE=$suite debian_root_make "$root"
  # A mirror's copy of a moving release (unstable) can be older than its
  # Release file's Valid-Until; this root only builds and runs the tests.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99vesk-test-root"
  debian_root_mount "$root"
  copy_project
  echo "== $suite: tools/install-deps.sh --build-only and the test libraries"
  in_root sh -c 'apt-get update -q && cd /root/vesk && bash tools/install-deps.sh --build-only &&
    apt-get install -y -q libgtest-dev libgmock-dev libbenchmark-dev clang && apt-get clean' \
    >"$work/deps.log" 2>&1 || { tail -n 40 "$work/deps.log"; fail "the build packages of $suite"; }
  debian_root_unmount "$root"
  mkdir -p "$cache_dir"
  rm -f -- "$cache_dir/$suite"-build-*.tar
  tar -cf "$cache.tmp" -C "$root" --exclude=./root/vesk . && mv "$cache.tmp" "$cache"
  debian_root_mount "$root"
fi
echo "root ready ($(($(date +%s) - t0)) s): $(in_root sh -c 'g++ --version | head -n 1; clang++ --version | head -n 1' | tr '\n' ';')"
copy_project

echo "== g++: the tool, tests and benchmarks, warnings as errors"
in_root sh -c 'cd /root/vesk && bash tools/build.sh build' >"$work/gcc.log" 2>&1 ||
  { grep -E 'error|warning' "$work/gcc.log" | head -n 40; tail -n 20 "$work/gcc.log"; fail "g++ build on $suite"; }
echo "== the unit tests"
in_root sh -c 'cd /root/vesk && ctest --test-dir build --output-on-failure -L unit -j "$(nproc)"' >"$work/unit.log" 2>&1 ||
  { tail -n 60 "$work/unit.log"; fail "unit tests on $suite"; }
grep -E 'tests passed' "$work/unit.log"
echo "== clang: the tool and its tests, warnings as errors"
in_root sh -c 'cd /root/vesk && CXX=clang++ bash tools/build.sh build-clang -DVESK_BUILD_BENCH=OFF' >"$work/clang.log" 2>&1 ||
  { grep -E 'error|warning' "$work/clang.log" | head -n 40; tail -n 20 "$work/clang.log"; fail "clang build on $suite"; }
echo "test-newer-debian: $suite builds warning-free with g++ and clang, unit tests pass ($(($(date +%s) - t0)) s)"
