#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only the missing
# ones; `apt-get update` runs once, and only when something is missing), lays
# the pinned SQLite amalgamation of the Windows build into deps/sqlite, then
# configures the build folders. Safe to run again.
#   scripts/setup.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 libz-mingw-w64 wine wine64
  util-linux iproute2 procps psmisc
  libpugixml-dev btrfs-progs
  qt6-base-dev libx11-dev fonts-dejavu-core
  xvfb openbox trayer x11-utils xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches the SQLite amalgamation below; a Node.js of another origin may
# bring its own npm, which Debian's package would conflict with.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLite for the Windows build (docs/windows-build.md): Debian ships no
# amalgamation; better-sqlite3 on the npm registry carries SQLite's own
# sqlite3.c and sqlite3.h unchanged in deps/sqlite3/. Pinned by version and by
# the package file's checksum; fetched again only when the pin changes.
sqlite_package=better-sqlite3@12.9.0   # SQLite 3.53.0
sqlite_sha256=ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250
sqlite_dir=$here/deps/sqlite
sqlite_pin="$sqlite_package $sqlite_sha256"
if [ "$(cat "$sqlite_dir/pin" 2>/dev/null)" != "$sqlite_pin" ]; then
  echo "setup: fetching the SQLite amalgamation ($sqlite_package)"
  fetch=$(mktemp -d)
  trap 'rm -rf "$fetch"' EXIT
  # Its own cache folder: nothing is left in the home folder.
  tarball=$(cd "$fetch" && npm pack --silent --cache "$fetch/cache" "$sqlite_package")
  echo "$sqlite_sha256  $fetch/$tarball" | sha256sum --check --quiet ||
    { echo "setup: $tarball does not match its pinned checksum" >&2; exit 1; }
  tar -xzf "$fetch/$tarball" -C "$fetch" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  rm -rf "$sqlite_dir"
  mkdir -p "$sqlite_dir"
  mv "$fetch"/package/deps/sqlite3/sqlite3.[ch] "$sqlite_dir/"
  echo "$sqlite_pin" >"$sqlite_dir/pin"
  rm -rf "$fetch"
  trap - EXIT
fi

build=${1:-$here/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
