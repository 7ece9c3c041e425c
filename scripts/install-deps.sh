#!/usr/bin/env bash
# Installs what building and testing Pelorn needs on Debian 12. Idempotent: packages that are
# already present are left alone, so a second run costs one dpkg query.
set -euo pipefail

BUILD_PKGS=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libasio-dev libssh-dev libsqlite3-dev libssl-dev libargon2-dev zlib1g-dev libbrotli-dev
  libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev libre2-dev libsimdjson-dev libsecret-1-dev libfmt-dev libspdlog-dev
  libicu-dev
  nodejs npm
  fonts-wqy-microhei  # a CJK face for the window: Chinese labels are blank without one
  dpkg-dev file  # the Debian package: dpkg-shlibdeps finds its dependencies in the program's libraries
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  openssh-server openssh-client openssl iproute2 procps passwd sqlite3 python3
  xvfb xauth xdotool x11-utils imagemagick xclip webkit2gtk-driver
  dbus dbus-x11 gnome-keyring libsecret-tools
  asciinema
  exfatprogs exfat-fuse  # a data folder on a disk whose file system keeps no Unix modes
  desktop-file-utils appstream  # they check the installed desktop entry and metadata
  lintian  # checks the Debian package as the archive would
  fonts-dejavu-core fonts-freefont-otf
)

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--with-tests" ] && want+=("${TEST_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node from elsewhere on PATH serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
