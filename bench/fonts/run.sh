#!/usr/bin/env bash
# Runs the font transfer benchmark against a built binary:  bench/fonts/run.sh build/pelorn
# It reuses the end-to-end harness (private XDG folders, Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/e2e/run.sh" "${1:?binary}" "$here/fonts.bench.mjs"
