#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Veltrune needs.
# Idempotent: packages already present are left alone. Runs apt-get as root or through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries without Qt
  nlohmann-json3-dev libasio-dev libssl-dev openssl libcurl4-openssl-dev libicu-dev libfmt-dev
  libsystemd-dev libnl-3-dev libnl-route-3-dev
  # the desktop program
  qt6-base-dev qt6-base-dev-tools libsecret-1-dev qt6-svg-dev libfontconfig-dev
  # Qt's own texts (file dialog, standard buttons) in Chinese
  qt6-translations-l10n
  libavcodec-dev libavutil-dev libswscale-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-randr0-dev
  libxcb-xtest0-dev libxtst-dev
  # test peers and system tests: namespaces, a bus, a display, a keyring, CJK fonts
  python3 iproute2 iputils-ping procps psmisc dbus dbus-x11 xvfb xauth gnome-keyring fonts-noto-cjk
  # real HTTP clients for the file share's tests
  curl wget
  # the install step: bitmap icons from the SVG, and checks of the desktop entry and the unit
  librsvg2-bin desktop-file-utils systemd
  # the desktop's opener (xdg-open): links, the sign-on page and folders open through it
  xdg-utils
  # the platform theme of the README's dark recipe, for the tests of the quit key and the palette
  qt6ct
  # run.sh starts the daemon through it as a desktop user; its test adds users and a sudoers entry
  sudo passwd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${#missing[@]} missing packages with apt-get: ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
