#!/usr/bin/env bash
# Builds the Python client's wheel from a copy of clients/python as a fresh
# clone has it (tracked files and new ones not ignored), offline, with
# Debian's python3 and its setuptools and wheel:
#   - with TOOL: the platform wheel, TOOL inside as vesk_capture/bin/vesk-capture,
#     tagged py3-none-manylinux_<glibc>_<machine> for the newest glibc symbol
#     version TOOL needs and the processor it is built for (x86_64, aarch64);
#   - without: the pure wheel (py3-none-any), for hosts that bring their own tool.
# Prints the wheel's path.
#
#   tools/python-wheel.sh OUT_DIR [TOOL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in "" | -h | --help)
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  [ -n "${1:-}" ]
  exit
  ;;
esac
out=$1
tool=${2:-}
fail() { echo "python-wheel: FAILED: $*" >&2; exit 1; }
[ -z "$tool" ] || [ -x "$tool" ] || fail "no tool at $tool"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-python-wheel.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

mkdir -p "$work/clone"
(cd "$root" && git ls-files -z --cached --others --exclude-standard -- clients/python) |
  (cd "$root" && xargs -0 cp --parents -t "$work/clone")
src=$work/clone/clients/python
tag=any
if [ -n "$tool" ]; then
  # readelf reads a binary of any processor; the tag names the tool's own.
  glibc=$(readelf -VW "$tool" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
  [ -n "$glibc" ] || fail "$tool needs no glibc symbol version (not a glibc program?)"
  case "$(readelf -h "$tool" | sed -n 's/^ *Machine: *//p')" in
    *X86-64) machine=x86_64 ;;
    AArch64) machine=aarch64 ;;
    *) fail "$tool is of a processor the wheels have no tag for: $(readelf -h "$tool" | grep Machine)" ;;
  esac
  tag=manylinux_$(echo "${glibc#GLIBC_}" | cut -d. -f1-2 | tr . _)_$machine
  install -D -m 755 "$tool" "$src/vesk_capture/bin/vesk-capture"
fi
# Debian's interpreter, whatever else PATH offers first: it sees Debian's build backend.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -m venv --system-site-packages "$work/venv"
VESK_CAPTURE_WHEEL_PLATFORM=$tag "$work/venv/bin/pip" wheel --no-build-isolation --no-index --no-deps \
  --disable-pip-version-check -q -w "$work/out" "$src" >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip wheel"; }
wheel=$(ls "$work"/out/vesk_capture_client-*-py3-none-"$tag".whl 2>/dev/null) ||
  fail "pip wheel made no py3-none-$tag wheel: $(ls "$work/out")"
mv -- "$wheel" "$out/"
echo "$out/$(basename "$wheel")"
