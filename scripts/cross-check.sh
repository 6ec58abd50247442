#!/usr/bin/env bash
# Compiles the platform-neutral code (common/), the service (service/, in both its
# builds), the mover (modules/snapferry/), the overlay handlers (both variants) and
# shellkick (tools/shellkick/)
# with mingw-w64 against the real Windows headers, so nothing Linux-only leaks into
# them and the layer's declarations stay faithful.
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
# The overlay handlers, in both variants, against the real shell and COM headers.
for variant in UNCHECK CHECK; do
  for src in "$here"/modules-win/overlay/*.cpp; do
    if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -DOVERLAY_VARIANT_$variant -fsyntax-only \
         -I"$here/common" -I"$here/modules-win/overlay" -I"$inc" "$src"; then
      status=1
    fi
  done
done
# shellkick, a program of its own over common/.
for src in "$here"/tools/shellkick/*.cpp; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only \
       -I"$here/common" -I"$here/tools/shellkick" -I"$inc" "$src"; then
    status=1
  fi
done
# The tray is built over Qt and is not compiled here: the window calls it
# takes from the layer are checked against the real declarations by type.
if ! "$cxx" -std=c++20 -Wall -Wextra -DUNICODE -D_UNICODE -fsyntax-only -x c++ - <<'CHECK'; then
#include <windows.h>
static_assert(GWLP_USERDATA == -21);
LONG_PTR (WINAPI *const setUserData)(HWND, int, LONG_PTR) = SetWindowLongPtrW;
LONG_PTR (WINAPI *const getUserData)(HWND, int) = GetWindowLongPtrW;
CHECK
  status=1
fi
[ $status -eq 0 ] && echo "cross-check: common/, service/, modules/snapferry/, modules-win/overlay/ and tools/shellkick/ build with mingw-w64; the tray's window calls match"
exit $status
