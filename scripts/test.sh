#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors and runs every
# test; then builds once more with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit tests there; last, a bounded
# run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"

"$top/scripts/build.sh" "$top/build" -DRUVO_WERROR=ON
ctest --test-dir "$top/build" --output-on-failure --parallel "$jobs"

"$top/scripts/build.sh" "$top/build-asan" -DRUVO_WERROR=ON -DRUVO_SANITIZE=ON \
  -DRUVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" --output-on-failure --parallel "$jobs" -L '^(unit|slow)$'

"$top/scripts/fuzz.sh" 30
