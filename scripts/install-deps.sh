#!/usr/bin/env bash
# Installs everything the project needs to build, test and run, from Debian's
# packages. This is the only place that lists them.
#
#   scripts/install-deps.sh [--bench]
#
# --bench adds what only the benchmarks compare against (a browser, and the
# tool that makes its fresh profiles trust the test world's CA).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # libraries
  libglib2.0-dev glib-networking gsettings-desktop-schemas
  libcurl4-openssl-dev libssl-dev libplist-dev nlohmann-json3-dev
  libsodium-dev libsecret-1-dev
  # the window: GTK 4, the desktop's widgets and styles, and the web engine
  libgtk-4-dev libadwaita-1-dev libwebkitgtk-6.0-dev
  # the translations: compiling them, and the tools that check them against
  # the source texts
  gettext
  # disk images: building, attaching (FUSE) and extracting them
  squashfs-tools squashfuse fuse3
  # the stand-in web service
  libcpp-httplib-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libjavascriptcoregtk-6.0-dev
  # a display for the window in tests and the demo: a virtual X server,
  # typing into it, and a screenshot of it; a headless Wayland compositor
  xvfb xauth xdotool imagemagick weston
  # the window as assistive technology reads it, and the locales a
  # translated run builds for itself
  python3-pyatspi locales
  # a real session bus and Secret Service for the tests
  dbus dbus-bin gnome-keyring
  # fuzzing (libFuzzer)
  clang libclang-rt-14-dev
  # the test world: namespaces, certificates, the trust store
  util-linux iproute2 openssl ca-certificates curl python3
  # packages and removal: building and checking the Debian package and its
  # desktop entry and metadata, the administrator prompt and the policy
  # daemon it asks (the tests run their own), and clearing the stored
  # password
  dpkg-dev lintian desktop-file-utils appstream pkexec polkitd libsecret-tools
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(chromium libnss3-tools)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
