#!/usr/bin/env bash
# Builds the replacement benchmark and the signing tool (optimised, in their
# own build folder) when needed and runs the benchmark with that build's test
# signing key; arguments go to the benchmark (--size-mib N --runs R
# --folder DIR). The folder must be on the file system to measure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_REPLACE_BENCH_BUILD:-$root/build-replace-bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target replace_bench ruvo-codesign >/dev/null
key="$build/signing-keys/test.secret"
if [[ ! -f "$key" ]]; then
    echo "$0: $build has no test signing key (a build with a release key cannot run this)" >&2
    exit 2
fi
exec "$build/bench/replace_bench" --codesign "$build/tools/ruvo-codesign/ruvo-codesign" \
    --key "$key" --folder "${RUVO_REPLACE_BENCH_FOLDER:-$build}" "$@"
