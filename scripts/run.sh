#!/usr/bin/env bash
# Builds Pelorn and starts it as the user who ran the script. Only installing packages needs root
# rights: that step goes through sudo when the script runs as a user. Started with sudo, the
# script builds and opens the window as the user behind sudo, never as root.
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh"

if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  # sudo kept the display but not the user's session folder and bus, which hold the keyring.
  uid=$(id -u "$SUDO_USER")
  session=()
  if [ -d "/run/user/$uid" ]; then
    session+=("XDG_RUNTIME_DIR=/run/user/$uid")
    [ -S "/run/user/$uid/bus" ] && session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus")
  fi
  exec runuser -u "$SUDO_USER" -- env "${session[@]}" bash -c \
    'source "$1/scripts/common.sh" && build_release && exec "$ROOT/build/pelorn"' run "$ROOT"
fi

build_release
exec "$ROOT/build/pelorn"
