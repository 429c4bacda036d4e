#!/usr/bin/env bash
# Installs every Debian package that building, running the demo desktop and
# testing need. Idempotent: packages already present are left alone, and the
# package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format
  # core libraries
  libasio-dev nlohmann-json3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # X11 backend
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev
  libxcb-xfixes0-dev libxcb-damage0-dev libxcb-image0-dev libxcb-icccm4-dev
  libxcb-ewmh-dev libxcb-util-dev
  # audio and codecs
  libpulse-dev libturbojpeg0-dev libyuv-dev
  # services for the demo desktop and the end-to-end tests
  xvfb xauth openbox x11-utils x11-xserver-utils xdotool
  pulseaudio pulseaudio-utils python3
  x11-apps  # xclock: an Xt program whose title is COMPOUND_TEXT, for the list tests
  # the client packages' test: a virtual environment with Debian's build backend
  python3-venv python3-setuptools python3-wheel
  # browser for the demo page's test
  chromium
  # Wayland backend (wlroots screencopy) and its tests: client library and
  # wayland-scanner, a headless sway with foot windows, PipeWire audio; the
  # wlr protocol files come from tools/wayland-protocols.sh below
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev
  sway foot fonts-dejavu-core pipewire pipewire-pulse wireplumber dbus
  mutter libpipewire-0.3-dev libspa-0.2-dev libglib2.0-dev
)

# Node.js for the host clients and the demo page: Debian's, unless a Node.js
# is already installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps.sh: all ${#packages[@]} packages present"
else
  echo "install-deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "install-deps.sh: done"
fi

# The wlr protocol XML files, unpacked from librust-wayland-protocols-dev.
bash "$(dirname "$0")/wayland-protocols.sh"
