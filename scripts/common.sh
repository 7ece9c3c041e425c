# Shared by the build, run and test scripts.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# `npm ci` only when the lock file changed since the last install: it wipes node_modules each time.
npm_install() {
  local dir=$1 stamp="$1/node_modules/.pelorn-lock"
  local want; want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
}

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# The release build into build/ (the page, then the backend); the packages must be installed.
build_release() {
  npm_install "$ROOT/ui"
  configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DPELORN_TESTS=OFF
}
