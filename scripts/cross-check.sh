#!/usr/bin/env bash
# Compiles the platform-neutral code (common/), the service (service/, in both its
# builds) and the mover (modules/snapferry/) with mingw-w64 against the real Windows
# headers, so nothing Linux-only leaks into them and the layer's declarations stay faithful.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The posix-threads flavour: common/ may use the standard thread library.
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "cross-check: $cxx missing (run scripts/setup.sh)" >&2; exit 1; }

# Only the library headers that common/ and service/ use, not the rest of /usr/include.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
for h in sqlite3.h sqlite3ext.h zlib.h zconf.h; do
  [ -f /usr/include/$h ] && ln -s /usr/include/$h "$inc/$h"
done

status=0
shopt -s nullglob
for src in "$here"/common/*.cpp; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only \
       -I"$here/common" -I"$inc" "$src"; then
    status=1
  fi
done
# Each header on its own too: some (the wire formats) have no .cpp of their own.
for hdr in "$here"/common/*.h; do
  if ! echo "#include \"$hdr\"" | "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only \
       -I"$here/common" -I"$inc" -x c++ -; then
    status=1
  fi
done
# The service, as the service build and as the diagnostic build, a few at a time.
export cxx here inc
for src in "$here"/service/*.cpp; do printf '%s\n%s\n' "$src" "" "$src" "-DTW_DIAGNOSTIC_BUILD"; done |
  xargs -d '\n' -n 2 -P 4 sh -c '"$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE $1 -fsyntax-only \
    -I"$here/service" -I"$here/common" -I"$inc" "$0"' || status=1
# The mover, with the Windows SDK's shadow-copy and MSXML headers.
for src in "$here"/modules/snapferry/*.cpp; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only \
       -I"$here/modules/snapferry" "$src"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "cross-check: common/, service/ and modules/snapferry/ build with mingw-w64"
exit $status
