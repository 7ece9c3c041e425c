#!/usr/bin/env bash
# Builds a benchmark driver (the session driver unless another source is given) against a build
# folder's backend library.
#   bench/driver/build.sh BUILD_DIR OUTPUT [SOURCE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a}" && pwd)
source=${3:-$here/session_driver.cpp}
echo "building $(basename "$source") against $build/libpelorn_core.a" >&2
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DSPDLOG_FMT_EXTERNAL -I"$root/src" \
  "$source" "$build/libpelorn_core.a" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 gio-unix-2.0 libbrotlidec libssh libsecret-1 libargon2 \
      libpcre2-8 re2 simdjson icu-uc sqlite3 libcrypto zlib libcurl fmt spdlog) -lpthread -o "${2:?output}"
