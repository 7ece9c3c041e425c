#!/usr/bin/env bash
# Builds Pelorn (the page and the backend) into build/; the executable is build/pelorn.
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh"
build_release
echo "built: $ROOT/build/pelorn"
