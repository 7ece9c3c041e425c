#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh" --with-tests
# The fuzz targets don't need the page: embed a one-file stand-in instead of building it.
dist="$ROOT/build-fuzz/empty-dist"
mkdir -p "$dist" && echo '<!doctype html>' > "$dist/index.html"
CC=clang CXX=clang++ configure_and_build "$ROOT/build-fuzz" -DPELORN_FUZZ=ON -DPELORN_TESTS=OFF \
  -DPELORN_SKIP_UI_BUILD=ON -DPELORN_DIST_DIR="$dist"
for target in "$ROOT"/build-fuzz/tests/fuzz/*_fuzz; do
  echo "== $(basename "$target")"
  "$target" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1
done
