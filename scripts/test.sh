#!/usr/bin/env bash
# Sets up and runs the whole test suite twice: in a normal build, and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, where a leak or
# undefined behaviour fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

echo "== normal build"
"$here/scripts/setup.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== sanitizer build (address, undefined)"
# Set before building: test discovery runs the test programs at build time.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$here/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$here/scripts/setup.sh" "$here/build-asan" -DLOOMSIM_SANITIZE=ON -DLOOMSIM_BENCH=OFF
(cd "$here/build-asan" && ctest --output-on-failure -j"$jobs" --timeout 1200)
