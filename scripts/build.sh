#!/usr/bin/env bash
# Builds Pelorn (the page and the backend) into build/; the executable is build/pelorn.
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh"
npm_install "$ROOT/ui"
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DPELORN_TESTS=OFF
echo "built: $ROOT/build/pelorn"
