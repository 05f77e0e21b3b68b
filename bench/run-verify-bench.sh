#!/usr/bin/env bash
# Builds the signature-verification benchmark (optimised, in its own build
# folder) when needed and runs it: a signed bundle of 256 MiB in 2,000 files
# in a temporary folder, sha256sum over its files against the verifier.
# Arguments go to the benchmark (--mib M --files N --runs R).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_VERIFY_BENCH_BUILD:-$root/build-verify-bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target verify_bench >/dev/null
exec "$build/bench/verify_bench" "$@"
