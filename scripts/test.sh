#!/usr/bin/env bash
# Runs every test: set-up, build, the suite, the same suite under the address
# and undefined-behaviour sanitizers, the mingw-w64 cross-compile of the
# platform-neutral code, and the Windows programs built and run under Wine.
# Exits non-zero when anything fails.
#   scripts/test.sh            everything
#   TW_TEST_QUICK=1 scripts/test.sh   the plain build only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Many integration tests spend their time in the product's own waits, not on a
# core, so ctest runs more of them at once than there are cores.
test_jobs=$(( jobs * 3 > 8 ? jobs * 3 : 8 ))

"$here/scripts/setup.sh" "$here/build"
cmake --build "$here/build" -j "$jobs"
(cd "$here/build" && ctest -j "$test_jobs" --output-on-failure --timeout 300)

if [ -z "${TW_TEST_QUICK:-}" ]; then
  san="$here/build-sanitize"
  if [ ! -f "$san/build.ninja" ]; then
    cmake -S "$here" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF
  fi
  cmake --build "$san" -j "$jobs"
  (cd "$san" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$here/tests/lsan.supp" \
     ctest -j "$test_jobs" --output-on-failure --timeout 600)

  "$here/scripts/cross-check.sh"
  "$here/scripts/wine-check.sh"
fi
