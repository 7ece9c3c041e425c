#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
source "$(dirname "$0")/common.sh"
as_root bash "$ROOT/scripts/install-deps.sh" --with-tests
build="$ROOT/build-fuzz"
# The fuzz targets don't need the page: configure with a one-file stand-in instead of building it,
# and with no notices of its bundle's packages.
dist="$build/empty-dist"
mkdir -p "$dist" && echo '<!doctype html>' > "$dist/index.html"
notices="$build/empty-notices"
mkdir -p "$notices" && : > "$notices/copyright"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORN_FUZZ=ON -DPELORN_TESTS=OFF -DPELORN_SKIP_UI_BUILD=ON -DPELORN_DIST_DIR="$dist" \
  -DPELORN_PAGE_NOTICES_DIR="$notices" >/dev/null
targets=()
for source in "$ROOT"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j "$JOBS" --target "${targets[@]}"
for target in "${targets[@]}"; do
  echo "== $target"
  # New inputs go to a corpus in the build folder; the seeds in the tree are only read.
  mkdir -p "$build/corpus/$target"
  "$build/tests/fuzz/$target" "$build/corpus/$target" "$ROOT/tests/fuzz/corpus/$target" \
    -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 2>&1 | tail -n 12
done
