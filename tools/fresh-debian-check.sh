#!/usr/bin/env bash
# The README's two commands the way a new user meets them: a fresh Debian 12
# root file system (debootstrap of bookworm, minbase, from this machine's
# Debian mirror), git installed there, the project cloned into root's home
# directory (mode 0700), then inside it
#   bash tools/install-deps.sh && bash tools/build.sh && bash tools/demo.sh
#   bash tools/test-all.sh
# with /proc, /sys, /dev, /dev/pts and /dev/shm mounted. Not part of
# tools/test-all.sh: it downloads and builds everything from nothing (the
# better part of an hour on a few cores). Needs root.
#
#   tools/fresh-debian-check.sh [--repo DIR] [--ref REF] [--cpus N] [--keep]
#
#   --repo DIR  the repository to clone (default: the one this script is in)
#   --ref REF   the commit to check out, as the clone's main (default HEAD)
#   --cpus N    run everything on N processors (default 3), which also sets
#               the compile and test jobs
#   --keep      keep the root file system afterwards (its path is printed)
#
# The whole output goes to the terminal and to /var/tmp/vesk-fresh-check-*.log;
# each phase and the total are timed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/debian-root.sh
source "$here/tools/debian-root.sh"

repo=$here
ref=HEAD
cpus=3
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --repo) repo=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian-check: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
stamp=$(date +%Y%m%d-%H%M%S)
log=/var/tmp/vesk-fresh-check-$stamp.log
work=$(mktemp -d /var/tmp/vesk-fresh-check.XXXXXX)
rootfs=$work/root
exec > >(tee "$log") 2>&1

# Processes still running inside the root (daemons a failed step left) hold
# its mounts: end them, then unmount and remove it.
end_inside() {
  local p real
  real=$(realpath "$rootfs")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$real" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  sleep 1
}
cleanup() {
  end_inside || true
  if [ "$keep" -eq 1 ]; then
    debian_root_unmount "$rootfs"
    echo "fresh-debian-check: root file system kept in $rootfs"
  else
    debian_root_remove "$rootfs" && rm -rf -- "$work"
  fi
}
trap cleanup EXIT

start=$(date +%s)
phase_start=$start
phase() {
  local now
  now=$(date +%s)
  printf '\n=== fresh-debian-check: %s (at %ss)\n' "$*" "$((now - start))"
  phase_start=$now
}
took() { printf '=== fresh-debian-check: %s took %ss\n' "$1" "$(($(date +%s) - phase_start))"; }

echo "fresh-debian-check: $(git -C "$repo" log -1 --format='%h %s' "$commit")"
phase "debootstrap"
debian_root_make "$rootfs"
debian_root_mount "$rootfs"
took "debootstrap"

# The clone comes from a bare repository holding only that commit's history, as main.
git init -q --bare "$rootfs/tmp/vesk-capture.git"
git -C "$rootfs/tmp/vesk-capture.git" fetch -q --no-tags "$(realpath "$repo")" "$commit:refs/heads/main"
git -C "$rootfs/tmp/vesk-capture.git" symbolic-ref HEAD refs/heads/main

# Certificate authorities this machine adds to the system's (a network that
# inspects TLS) are trusted inside too, by the system and by Node.js.
extra_env=()
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$rootfs/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$rootfs/usr/local/share/ca-certificates/"
  extra_env=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi

inside() {
  taskset -c "0-$((cpus - 1))" chroot "$rootfs" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive "${extra_env[@]}" bash -c "$1"
}

phase "git, then the clone in root's home"
inside 'set -e
  apt-get update -q && apt-get install -y -q --no-install-recommends git ca-certificates >/dev/null
  update-ca-certificates >/dev/null
  chmod 700 /root
  cd /root && git clone -q /tmp/vesk-capture.git vesk-capture
  ls -ld /root /root/vesk-capture; git -C /root/vesk-capture log -1 --oneline'
took "clone"

status=0
phase "README: bash tools/install-deps.sh && bash tools/build.sh && bash tools/demo.sh"
inside 'cd /root/vesk-capture && bash tools/install-deps.sh && bash tools/build.sh && bash tools/demo.sh' || status=$?
took "install, build and demo"
if [ "$status" -eq 0 ]; then
  phase "README: bash tools/test-all.sh"
  inside 'cd /root/vesk-capture && bash tools/test-all.sh' || status=$?
  took "test-all"
fi

phase "done"
if [ "$status" -eq 0 ]; then
  echo "fresh-debian-check: PASSED in $(($(date +%s) - start)) s ($(git -C "$repo" log -1 --format=%h "$commit"), $cpus processors); log: $log"
else
  echo "fresh-debian-check: FAILED (status $status) after $(($(date +%s) - start)) s; log: $log"
fi
exit "$status"
