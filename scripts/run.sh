#!/usr/bin/env bash
# Builds Pelorn and starts it.
source "$(dirname "$0")/common.sh"
bash "$ROOT/scripts/build.sh"
exec "$ROOT/build/pelorn"
