#!/usr/bin/env bash
# The Debian package as a user gets it: packed from this build, hardened, documented and clean for
# lintian, installed with apt-get, started under Xvfb as the desktop entry says, and removed again,
# after which none of its files is left.
#   deb_package_test.sh BUILD_DIR PACKAGE_NAME VERSION IDENTIFIER DESCRIPTION
# It installs on this machine, so it needs root. Whatever happens, it leaves the machine as it found
# it: a run that fails removes the package on its way out, and a run that was killed outright is
# cleaned up by the next one. A pelorn package that this test did not install is never touched.
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 BUILD_DIR PACKAGE_NAME VERSION IDENTIFIER DESCRIPTION" >&2
  exit 2
fi
build=$(realpath "$1")
package=$2 version=$3 identifier=$4 description=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
skip=77
# On CI a test that cannot run is a failure, not a skip.
[ "${CI:-}" = true ] && skip=1

if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing the package needs root"
  exit "$skip"
fi

# One run on the machine at a time: another worktree's run would install and remove the same package.
# Its files live in folders only root can write to, under names of its own.
exec 9>/run/pelorn-package-test.lock
flock -w 300 9 || { echo "another package test holds the lock"; exit 1; }

# Present while the package is installed by this test, on disk so that it outlives a killed run.
marker=/var/lib/pelorn-package-test.installed
status_of() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }
is_present() { local s; s=$(status_of); [ -n "$s" ] && [ "$s" != not-installed ]; }
purge() {
  if is_present; then dpkg --purge "$package" >/dev/null || return 1; fi
  rm -f "$marker"
}
if [ -e "$marker" ]; then
  echo "removing the package an earlier run left installed"
  purge
elif is_present; then
  echo "skipped: $package is installed on this machine by someone else; it is left alone"
  exit "$skip"
fi

# Emptied first: a run that was killed outright could not remove it.
scratch=/run/pelorn-package-test
rm -rf "$scratch"
# apt reads a local package as its own unprivileged user.
mkdir -m 755 "$scratch"
cleanup() {
  local status=$?
  if [ -e "$marker" ]; then
    echo "removing the package after a failed run"
    purge || status=1
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
field() { dpkg-deb -f "$deb" "$1"; }
cache_entry() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
entry_key() { sed -n "s/^$1=//p" "$entry" | sed -n 1p; }

# ---- the package file -----------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack did not build the package"; }
deb="$scratch/out/${package}_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Description | sed -n 1p)" = "$description" ] || fail "Description: $(field Description | sed -n 1p)"

# Every library the program is linked against is covered by a dependency on the package that holds
# it, as dpkg-shlibdeps finds them.
dpkg-deb -x "$deb" "$scratch/root"
depends=$(field Depends)
[ -n "$depends" ] || fail "the package has no dependencies"
depends_on=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (:].*//' | sort -u)
ldconfig -p >"$scratch/libraries"
owner_of() { dpkg-query -S "$1" 2>/dev/null | awk -F: 'NR == 1 { print $1 }'; }
for library in $(objdump -p "$scratch/root/usr/bin/pelorn" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(awk -v lib="$library" '$1 == lib && /x86-64/ { print $NF }' "$scratch/libraries" | sed -n 1p)
  [ -n "$path" ] || fail "$library is not on this machine"
  # Packages hold a library under /lib or /usr/lib, by its own name or the one it links to.
  owner=$(owner_of "$path" || true)
  [ -n "$owner" ] || owner=$(owner_of "$(realpath "$path")" || true)
  [ -n "$owner" ] || fail "no package holds $path"
  # A library's package may be depended on by a name it provides (its ABI's name).
  names=$(dpkg-query -W -f='${Package}, ${Provides}\n' "$owner" | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//')
  grep -qxFf <(grep . <<<"$names") <<<"$depends_on" ||
    fail "$library ($owner) is not among the dependencies: $depends"
done
# The program's debugging information stays out of the package.
program="$scratch/root/usr/bin/pelorn"
file "$program" | grep -q ', stripped' || fail "the packed program is not stripped"
# `cmake --install --strip` installs the same files as the package.
cmake --install "$build" --prefix "$scratch/installed/usr" --strip >"$scratch/install-tree.log" 2>&1 ||
  { cat "$scratch/install-tree.log"; fail "cmake --install"; }
diff -r "$scratch/installed" "$scratch/root" || fail "cmake --install --strip and the package install different files"

# ---- hardening --------------------------------------------------------------------------------------
# What Debian's hardening flags leave in a program, read from its headers and symbols as
# hardening-check reads them, and from the objects and commands it was built from; every missing
# one is named.
check_hardening() {
  readelf -W --file-header --program-headers --dynamic --dyn-syms "$program" >"$scratch/elf"
  unprotected=()
  has() { grep -Eq "$1" "$scratch/elf"; }
  { has '^ *Type: +DYN ' && has '\(FLAGS_1\).*\bPIE\b'; } || unprotected+=("PIE (a position-independent executable)")
  has '^ *GNU_RELRO ' || unprotected+=("RELRO (no GNU_RELRO segment)")
  has '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' || unprotected+=("BIND_NOW (-z now)")
  has ' UND __stack_chk_fail@' || unprotected+=("the stack protector (no __stack_chk_fail)")
  has ' UND __[a-z0-9_]+_chk@' || unprotected+=("fortified functions (no __*_chk, -D_FORTIFY_SOURCE)")
  # CET: the linker marks a program IBT and SHSTK only when every object in it is, and Debian 12's C
  # library start files are not; so every object compiled for the program must be.
  if [ "$(dpkg --print-architecture)" = amd64 ]; then
    objects=$(find "$build/CMakeFiles/pelorn.dir" "$build/CMakeFiles/pelorn_core.dir" "$build/CMakeFiles/pelorn_assets.dir" \
      -name '*.o')
    [ -n "$objects" ] || fail "no object files of the program in $build"
    for object in $objects; do
      readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || { unprotected+=("CET (-fcf-protection): $object"); break; }
    done
  fi
  # Stack-clash protection leaves probes only in functions whose frame is larger than a page, which a
  # build need not have, and format checks leave nothing: the build's commands for the program's
  # objects show them.
  commands=$(grep -E '"command": .* -o CMakeFiles/(pelorn|pelorn_core|pelorn_assets)\.dir/' "$build/compile_commands.json")
  [ -n "$commands" ] || fail "no compile commands of the program in $build"
  for flag in -fstack-clash-protection -Wformat -Werror=format-security; do
    grep -v -q -- " $flag " <<<"$commands" && unprotected+=("$flag (not in every compile command)")
  done
  [ "${#unprotected[@]}" = 0 ] || fail "the packed program is not hardened: $(printf '\n  %s' "${unprotected[@]}")"
}
# The sanitizer build keeps its own instrumentation instead, and is never shipped.
if [ "$(cache_entry PELORN_SANITIZE)" = ON ]; then
  echo "the sanitizer build keeps its own flags: its hardening is not checked"
else
  check_hardening
fi

# ---- documents ----------------------------------------------------------------------------------------
doc=$scratch/root/usr/share/doc/$package
PELORN_COPYRIGHT="$doc/copyright" PELORN_SOURCE_DIR="$root" \
  PELORN_PAGE_NOTICES_DIR="$(cache_entry PELORN_PAGE_NOTICES_DIR)" PELORN_DIST_DIR="$(cache_entry PELORN_DIST_DIR)" \
  node --test "$root/tests/packaging/copyright.test.mjs" >"$scratch/copyright.log" 2>&1 ||
  { cat "$scratch/copyright.log"; fail "the copyright file"; }
# The changelog of this version, dated as the metadata dates its release.
changelog() { dpkg-parsechangelog -l "$doc/changelog.gz" -S "$1"; }
[ "$(changelog Source)" = "$package" ] && [ "$(changelog Version)" = "$version" ] ||
  fail "the changelog's last entry is $(changelog Source) $(changelog Version)"
release_date=$(sed -n "s/.*<release version=\"$version\" date=\"\([0-9-]*\)\".*/\1/p" \
  "$scratch/root/usr/share/metainfo/$identifier.metainfo.xml")
[ -n "$release_date" ] && [ "$(date -u -d "$(changelog Date)" +%F)" = "$release_date" ] ||
  fail "the changelog is dated $(changelog Date), the release ${release_date:-not at all}"
# The manual page names the environment variables the README does.
manual=$(MANWIDTH=200 man -l "$scratch/root/usr/share/man/man1/pelorn.1.gz" 2>/dev/null)
grep -q -- '--automation' <<<"$manual" || fail "the manual page does not describe --automation"
for variable in $(sed -n '/^## Environment/,/^## /p' "$root/README.md" | grep -oE '`[A-Z_]+`:' | tr -d '`:'); do
  grep -q "^ *$variable\$" <<<"$manual" || fail "the manual page does not describe $variable"
done
# It lists every exit code the program ends with.
exit_status=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$manual")
codes=$(grep -oE 'kExit[A-Za-z]+ = [0-9]+' "$root/src/app/exit_codes.hpp" | grep -oE '[0-9]+$')
[ -n "$codes" ] || fail "no exit codes in src/app/exit_codes.hpp"
for code in $codes; do
  grep -qE "^ +$code +[A-Z]" <<<"$exit_status" || fail "the manual page's EXIT STATUS does not list $code"
done
# What the package recommends exists in the archive.
for recommended in $(field Recommends | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//'); do
  apt-cache show "$recommended" >/dev/null 2>&1 || fail "the package recommends $recommended, which apt does not know"
done

# ---- lintian ------------------------------------------------------------------------------------------
lintian --info --display-experimental --pedantic --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log"; fail "lintian reports errors or warnings"; }
grep -E '^[A-Z]: ' "$scratch/lintian.log" || true
# The metadata as a software centre reads it from the installed tree, with the entry it launches.
appstreamcli validate-tree --no-net "$scratch/root" || fail "appstreamcli validate-tree"

# ---- installed --------------------------------------------------------------------------------------
touch "$marker"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 \
  "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "apt-get install"; }
[ "$(status_of)" = installed ] || fail "after apt-get install the package is $(status_of)"
dpkg-query -L "$package" >"$scratch/files"

entry=/usr/share/applications/$identifier.desktop
metainfo=/usr/share/metainfo/$identifier.metainfo.xml
expected_files=(
  /usr/bin/pelorn "$entry" "$metainfo"
  "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.gz" /usr/share/man/man1/pelorn.1.gz
  "/usr/share/icons/hicolor/32x32/apps/$identifier.png" "/usr/share/icons/hicolor/128x128/apps/$identifier.png"
  "/usr/share/icons/hicolor/256x256/apps/$identifier.png" "/usr/share/icons/hicolor/scalable/apps/$identifier.svg"
)
installed_files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <"$scratch/files" | sort)
[ "$installed_files" = "$(printf '%s\n' "${expected_files[@]}" | sort)" ] ||
  fail "the package installs: $installed_files"

desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
grep -q "<release version=\"$version\" " "$metainfo" || fail "the metadata does not list release $version"
grep -q "<project_license>MIT</project_license>" "$metainfo" || fail "the metadata does not name the MIT licence"
[ "$(entry_key StartupWMClass)" = "$identifier" ] || fail "StartupWMClass: $(entry_key StartupWMClass)"
[ "$(entry_key Comment)" = "$description" ] || fail "Comment: $(entry_key Comment)"
# A launcher's search for what Pelorn is for finds it.
for keyword in SSH SFTP terminal; do
  grep -qi "^Keywords=\(.*;\)\?$keyword;" "$entry" || fail "the entry's Keywords lack $keyword"
done
for size in 32x32 128x128 256x256; do
  png="/usr/share/icons/hicolor/$size/apps/$(entry_key Icon).png"
  [ "$(identify -format '%wx%h' "$png")" = "$size" ] || fail "$png is not $size"
done
# What a launcher runs: the entry's command, found on PATH.
command=$(command -v "$(entry_key Exec)") || fail "the entry's command $(entry_key Exec) is not on PATH"
[ "$command" = /usr/bin/pelorn ] || fail "the entry starts $command"

PELORN_DESKTOP_ENTRY=$entry PELORN_PACKAGE_VERSION=$version \
  timeout 240 "$root/tests/e2e/run.sh" "$command" "$root/tests/packaging/installed.test.mjs" ||
  fail "the installed program"

# ---- removed ----------------------------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=120 "$package" \
  >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "apt-get remove"; }
is_present && fail "after apt-get remove the package is $(status_of)"
rm -f "$marker"
# What stays is only a folder that another package holds too.
while read -r path; do
  [ -e "$path" ] || continue
  [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
  fail "$path is left after removal"
done <"$scratch/files"
echo "pelorn $version: packed, installed, started and removed"
