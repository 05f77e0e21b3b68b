#!/usr/bin/env bash
# Builds the log benchmark (optimised, in its own build folder) when needed
# and runs it; arguments go to the benchmark (--lines N --threads T --runs R).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_LOG_BENCH_BUILD:-$root/build-log-bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target log_bench >/dev/null
exec "$build/bench/log_bench" "$@"
