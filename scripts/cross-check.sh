#!/usr/bin/env bash
# Compiles the platform-neutral code (common/, tools/shellkick/) with mingw-w64 against the real
# Windows headers, so nothing Linux-only leaks into it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The posix-threads flavour: common/ may use the standard thread library.
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "cross-check: $cxx missing (run scripts/setup.sh)" >&2; exit 1; }

# Only the library headers that common/ uses, not the rest of /usr/include.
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
# shellkick, a program of its own over common/.
for src in "$here"/tools/shellkick/*.cpp; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only \
       -I"$here/common" -I"$here/tools/shellkick" -I"$inc" "$src"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "cross-check: common/ and tools/shellkick/ build with mingw-w64"
exit $status
