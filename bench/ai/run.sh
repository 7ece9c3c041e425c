#!/usr/bin/env bash
# AI benchmarks, run by hand:  bench/ai/run.sh BUILD_DIR [BINARY]
# Builds and runs bench/ai/ai_bench.cpp against BUILD_DIR's backend library (chat requests against
# curl's command-line tool, the danger check); given the built application, also times the danger
# check through the page's bridge against a trivial command (tests/e2e harness: Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a}" && pwd)
out="$build/ai_bench"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DSPDLOG_FMT_EXTERNAL -DPELORN_SOURCE_DIR="\"$root\"" \
  -I"$root/src" -I"$root/tests" "$here/ai_bench.cpp" "$root/tests/support/http_standin.cpp" "$build/libpelorn_core.a" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 gio-unix-2.0 libbrotlidec libssh libsecret-1 libargon2 \
      libpcre2-8 re2 simdjson sqlite3 libcrypto zlib libcurl fmt spdlog) -lpthread -o "$out"
uptime
"$out"
if [ -n "${2:-}" ]; then
  "$root/tests/e2e/run.sh" "$2" "$here/danger.bench.mjs"
fi
