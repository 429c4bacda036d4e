#!/usr/bin/env bash
# The release's version is the CMake project's (CMakeLists.txt); every other
# place that carries one must say the same: the manual page, the changelog's
# newest entry, the Node client and its platform packages (and the version
# the client asks of each), the demo page and the Python client (its
# pyproject.toml and its __version__). Prints the version; fails naming each
# place that differs.
#
#   tools/check-versions.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(vesk-capture VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "check-versions: no project version in CMakeLists.txt" >&2; exit 1; }
bad=0
expect() { # place, found
  if [ "$2" != "$version" ]; then
    echo "check-versions: $1 says '${2}', the project is $version" >&2
    bad=1
  fi
}
expect docs/vesk-capture.1 "$(sed -n 's/^\.TH .*"vesk-capture \([^"]*\)".*/\1/p' "$root/docs/vesk-capture.1")"
expect CHANGELOG.md "$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' "$root/CHANGELOG.md" | head -n 1)"
platforms=$(cd "$root" && ls clients/node-linux-*/package.json)
for manifest in clients/node/package.json $platforms clients/demo/package.json; do
  expect "$manifest" "$(sed -n 's/^  "version": "\([^"]*\)".*/\1/p' "$root/$manifest")"
done
# The client asks for its platform packages of its own version, exactly.
for platform in $platforms; do
  name=$(sed -n 's/^  "name": "\([^"]*\)".*/\1/p' "$root/$platform")
  expect "clients/node/package.json's optional dependency $name" \
    "$(sed -n 's/^    "'"$name"'": "\([^"]*\)".*/\1/p' "$root/clients/node/package.json")"
done
expect clients/python/pyproject.toml "$(sed -n 's/^version = "\([^"]*\)"/\1/p' "$root/clients/python/pyproject.toml")"
expect clients/python/vesk_capture/__init__.py \
  "$(sed -n "s/^__version__ = '\([^']*\)'\$/\1/p" "$root/clients/python/vesk_capture/__init__.py")"
[ "$bad" -eq 0 ] || exit 1
echo "$version"
