#!/usr/bin/env bash
# Builds Pelorn's Debian package into build/package/: pelorn_<version>_<architecture>.deb, which
# `apt-get install` installs with the libraries it needs.
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh"
build_release
out="$ROOT/build/package"
rm -rf "$out"
(cd "$ROOT/build" && cpack -G DEB -B "$out" >/dev/null)
echo "built: $(ls "$out"/*.deb)"
