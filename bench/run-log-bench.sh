#!/usr/bin/env bash
# Builds the log benchmark (optimised, in its own build folder) when needed
# and runs it; arguments go to the benchmark (--lines N --threads T --runs R).
# Without arguments it runs the short case (200,000 lines from 8 writers,
# about one rotation tick) and the sustained ones (4,000,000 lines from 1 and
# from 8 writers).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_LOG_BENCH_BUILD:-$root/build-log-bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target log_bench >/dev/null
bench="$build/bench/log_bench"
if [[ $# -gt 0 ]]; then
    exec "$bench" "$@"
fi
status=0
for args in "" "--lines 4000000 --threads 1 --runs 3" "--lines 4000000 --threads 8 --runs 3"; do
    # shellcheck disable=SC2086
    "$bench" $args || status=1
    echo
done
exit "$status"
