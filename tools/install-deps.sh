#!/usr/bin/env bash
# Installs the Debian packages vesk-capture needs. Idempotent: packages
# already present are left alone, the package index is refreshed only when
# something is missing, and root is needed only then.
#
#   tools/install-deps.sh               building, testing and the demo
#   tools/install-deps.sh --build-only  only what building the tool needs
#                                       (tools/build.sh --lean)
#   tools/install-deps.sh --arm64       also the 64-bit ARM cross build and its
#                                       tests (tools/release.sh --arch arm64,
#                                       tools/test-arm64.sh): Debian's cross
#                                       compiler, qemu-user-static and the arm64
#                                       -dev packages beside the machine's own
#                                       (adds the arm64 architecture to dpkg)
#   tools/install-deps.sh --list        print the packages it would check
#   tools/install-deps.sh -h | --help   this text
#
# A package manager that is busy (another apt-get or dpkg holds its lock) is
# waited for, up to VESK_APT_LOCK_WAIT seconds (default 900).
set -euo pipefail

# Building the tool: toolchain, core libraries, the X11, audio, codec and
# Wayland backends. The wlr protocol files come from tools/wayland-protocols.sh.
build_packages=(
  # toolchain and build; file: cpack -G DEB computes the package's
  # dependencies with it (and dpkg-shlibdeps, from build-essential)
  build-essential cmake pkg-config file
  # core libraries
  libasio-dev nlohmann-json3-dev
  # X11 backend
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev
  libxcb-xfixes0-dev libxcb-damage0-dev libxcb-image0-dev libxcb-icccm4-dev
  libxcb-ewmh-dev libxcb-util-dev
  # audio and codecs
  libpulse-dev libturbojpeg0-dev libjpeg-dev libyuv-dev
  # Wayland backend (wlroots screencopy): client library and wayland-scanner
  libwayland-dev libwayland-bin wayland-protocols
  # GNOME capture: the session bus (GIO) and PipeWire
  libpipewire-0.3-dev libspa-0.2-dev libglib2.0-dev
  # KDE Plasma capture: KWin's screencast and window management protocols
  plasma-wayland-protocols
)

# The tests, benchmarks, sanitizer and fuzz builds, formatting and the demo.
test_packages=(
  # sanitizer and fuzz builds (clang), formatting (of the files git tracks)
  clang libclang-rt-14-dev clang-format git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # services for the demo desktop and the end-to-end tests
  xvfb xauth openbox x11-utils x11-xserver-utils xdotool
  pulseaudio pulseaudio-utils python3
  x11-apps  # xclock: an Xt program whose title is COMPOUND_TEXT, for the list tests
  # the client packages' test: a virtual environment with Debian's build backend
  python3-venv python3-setuptools python3-wheel
  # the Python client's type check (mypy --strict of the client and of user files)
  python3-mypy
  # browser for the demo page's test
  chromium
  # Wayland tests: a headless sway with foot windows, PipeWire audio
  libxkbcommon-dev sway foot fonts-dejavu-core pipewire pipewire-pulse wireplumber dbus
  # a Wayland session whose only X server is Xwayland: a headless weston
  weston xwayland
  # GNOME tests: a headless mutter and gnome-shell, the ScreenCast portal and its
  # backend double (Debian's Python with D-Bus)
  mutter gnome-shell xdg-desktop-portal python3-dbus python3-gi
  # KDE tests: a headless KWin (its Xwayland for the X client)
  kwin-wayland
  # the Debian package's test: a fresh root file system, and Debian's package checker
  debootstrap lintian
)

# The 64-bit ARM cross build: the libraries the tool builds with, of the arm64
# architecture (multiarch), and GoogleTest for its backend tests, which run
# under qemu-aarch64-static, as the tool does in the end-to-end tests.
arm64_packages=(
  crossbuild-essential-arm64 qemu-user-static
  libxcb1-dev:arm64 libxcb-randr0-dev:arm64 libxcb-shm0-dev:arm64 libxcb-composite0-dev:arm64
  libxcb-xfixes0-dev:arm64 libxcb-damage0-dev:arm64 libxcb-image0-dev:arm64 libxcb-icccm4-dev:arm64
  libxcb-ewmh-dev:arm64 libxcb-util-dev:arm64 libxcb-render0-dev:arm64
  libpulse-dev:arm64 libturbojpeg0-dev:arm64 libjpeg-dev:arm64 libyuv-dev:arm64
  libwayland-dev:arm64 libpipewire-0.3-dev:arm64 libspa-0.2-dev:arm64 libglib2.0-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  # what an arm64 desktop with PipeWire has beside the client library: its
  # protocol modules, without which the tool cannot connect (GNOME tests)
  libpipewire-0.3-modules:arm64
)

mode=all
case "${1:-}" in
  -h | --help)
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  --build-only) mode=build ;;
  --arm64) mode=arm64 ;;
  --list) mode=list ;;
  "") ;;
  *)
    echo "install-deps.sh: unknown argument '$1' (see --help)" >&2
    exit 2
    ;;
esac

packages=("${build_packages[@]}")
if [ "$mode" = arm64 ]; then
  packages+=("${arm64_packages[@]}")
elif [ "$mode" != build ]; then
  packages+=("${test_packages[@]}")
  # Node.js for the host clients and the demo page: Debian's, unless a
  # Node.js is already installed.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi
if [ "$mode" = list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

arm64_added=1
if [ "$mode" = arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  arm64_added=0
fi
# A package of this machine's architecture (or of all), or NAME:ARCH: once
# dpkg has a second architecture, a name alone may be installed for either.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch="$native|all"
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null | grep -qxE "installed ($arch)"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# apt-get, waiting while another package manager holds its lock. apt's own
# wait (DPkg::Lock::Timeout) covers installing; the index lock of an update is
# retried here. Output is shown as it comes.
apt_get() {
  local deadline=$((SECONDS + ${VESK_APT_LOCK_WAIT:-900})) log status
  log=$(mktemp "${TMPDIR:-/tmp}/vesk-apt.XXXXXX")
  while :; do
    set +e
    apt-get -o DPkg::Lock::Timeout="${VESK_APT_LOCK_WAIT:-900}" "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      rm -f -- "$log"
      return "$status"
    fi
    echo "install-deps.sh: the package manager is busy; trying again in 5 s"
    sleep 5
  done
}

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps.sh: all ${#packages[@]} packages present"
else
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: missing ${missing[*]}; run as root to install them (it calls apt-get)" >&2
    exit 1
  fi
  echo "install-deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The arm64 packages' index comes with the update below.
  [ "$arm64_added" -eq 1 ] || dpkg --add-architecture arm64
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
  echo "install-deps.sh: done"
fi

# The protocol XML files the system lacks: the wlr ones from
# librust-wayland-protocols-dev, the image-copy-capture ones from a newer
# wayland-protocols package.
bash "$(dirname "$0")/wayland-protocols.sh"
