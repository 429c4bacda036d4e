# Fresh Debian root file systems for tests that need a clean machine
# (sourced by the tools/test-*.sh scripts that use one; needs root).
#
#   debian_root_make DIR [CACHE]  DIR becomes a minbase root of the release
#                                 $DEBIAN_ROOT_SUITE (default bookworm) made by
#                                 debootstrap from this machine's Debian mirror.
#                                 With CACHE (a tar file), the first call
#                                 writes it and later calls unpack it instead.
#   debian_root_mount DIR         mounts /proc, /sys, /dev, /dev/pts and
#                                 /dev/shm inside, and the host's resolv.conf
#   debian_root_unmount DIR       undoes debian_root_mount (safe to repeat)
#   debian_root_remove DIR        unmounts and deletes DIR, never crossing into
#                                 a file system still mounted below it
#   debian_root_run DIR [--own-network] CMD...
#                                 runs CMD in DIR as root with a clean
#                                 environment (PATH, HOME=/root, LANG and a
#                                 non-interactive apt); with --own-network in
#                                 a network namespace of its own, where no
#                                 socket of the host's servers can be met

# The first http(s) Debian mirror of this machine's apt sources that carries
# bookworm (deb822 .sources files and one-line lists), else deb.debian.org.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '
      /^[ \t]*$/ { if (u != "" && s ~ /(^| )bookworm( |$)/) { print u; exit } u = ""; s = "" }
      tolower($1) == "uris:" { u = $2 }
      tolower($1) == "suites:" { $1 = ""; s = $0 " " }
      END { if (u != "" && s ~ /(^| )bookworm( |$)/) print u }' "$f" | grep -E '^https?://' | grep -v security | head -n1)
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/ && $(i + 1) == "bookworm") { print $i; exit } }' "$f" | head -n1)
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  echo http://deb.debian.org/debian
}

debian_root_make() {
  local dir=$1 cache=${2:-}
  mkdir -p "$dir"
  if [ -n "$cache" ] && [ -s "$cache" ]; then
    tar -xf "$cache" -C "$dir"
    return
  fi
  command -v debootstrap >/dev/null || { echo "debian-root: debootstrap is missing (tools/install-deps.sh)" >&2; return 1; }
  local mirror log
  mirror=$(debian_mirror)
  log=$(mktemp "${TMPDIR:-/tmp}/vesk-debootstrap.XXXXXX")
  local suite=${DEBIAN_ROOT_SUITE:-bookworm}
  echo "debian-root: debootstrap --variant=minbase $suite from $mirror"
  if ! debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -f -- "$log"
    return 1
  fi
  rm -f -- "$log"
  if [ -n "$cache" ]; then
    mkdir -p "$(dirname "$cache")"
    tar -cf "$cache.tmp" -C "$dir" . && mv "$cache.tmp" "$cache"
  fi
}

debian_root_mount() {
  local dir=$1
  mount -t proc proc "$dir/proc"
  mount --rbind /sys "$dir/sys"
  mount --make-rslave "$dir/sys"
  mount --bind /dev "$dir/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$dir/dev/pts"
  mount -t tmpfs -o mode=1777 shm "$dir/dev/shm"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
}

debian_root_unmount() {
  local dir=$1 m
  # Deepest first; each one only if still mounted.
  for m in dev/shm dev/pts dev sys proc; do
    if mountpoint -q "$dir/$m" 2>/dev/null; then
      umount -R "$dir/$m" 2>/dev/null || umount -lR "$dir/$m"
    fi
  done
}

debian_root_remove() {
  local dir=$1
  [ -d "$dir" ] || return 0
  debian_root_unmount "$dir"
  if awk -v d="$(realpath "$dir")/" 'index($2 "/", d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "debian-root: something is still mounted below $dir; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system -- "$dir"
}

debian_root_run() {
  local dir=$1 net=()
  shift
  if [ "${1:-}" = --own-network ]; then
    net=(unshare --net)
    shift
  fi
  "${net[@]}" chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
