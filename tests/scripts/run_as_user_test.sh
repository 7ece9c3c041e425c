#!/usr/bin/env bash
# scripts/run.sh started with sudo: the packages are installed with root rights, the build and the
# window belong to the user behind sudo. Runs the real script in a scratch copy of the project whose
# install step and program only report who ran them. Needs root and a user of the sshd fixture.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
user=$(sed -n 's/^key_user=//p' "${PELORN_SSHD_DIR:?needs the sshd fixture}/fixture.env")

scratch=$(mktemp -d -t pelorn-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/ui/node_modules"
cp "$here/scripts/run.sh" "$here/scripts/common.sh" "$scratch/scripts/"
printf 'id -un > "%s/installed-by"\n' "$scratch" > "$scratch/scripts/install-deps.sh"
echo '{"name":"ui","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"ui","version":"1.0.0"}}}' \
  > "$scratch/ui/package-lock.json"
echo '{"name":"ui","version":"1.0.0"}' > "$scratch/ui/package.json"
cat > "$scratch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(stand_in NONE)
file(WRITE \${CMAKE_BINARY_DIR}/pelorn "#!/bin/sh\nid -un > $scratch/window-of\n")
file(CHMOD \${CMAKE_BINARY_DIR}/pelorn PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
CMAKE
chmod 755 "$scratch"
chown -R "$user" "$scratch/ui" "$scratch/CMakeLists.txt"
chown "$user" "$scratch"

SUDO_USER=$user bash "$scratch/scripts/run.sh" >"$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }

status=0
[ "$(cat "$scratch/installed-by")" = root ] || { echo "packages installed by $(cat "$scratch/installed-by"), not root"; status=1; }
[ "$(cat "$scratch/window-of" 2>/dev/null)" = "$user" ] || { echo "the window ran as $(cat "$scratch/window-of" 2>/dev/null), not $user"; status=1; }
exit "$status"
