#!/usr/bin/env bash
# Runs the update download benchmark against a built binary:  bench/update/run.sh build/pelorn
# It reuses the end-to-end harness (private XDG folders, Xvfb, WebKitWebDriver, the release feed
# pointed at loopback).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/e2e/run.sh" "${1:?binary}" "$here/update.bench.mjs"
