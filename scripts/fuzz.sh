#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# a bounded time (default 30 seconds) on a copy of its seed corpus, so the
# checked-in corpus never changes. Fails when a target crashes, trips a
# sanitizer or spends longer than the time-out on one input; the input that
# did it and the target's output are kept in build-fuzz/artifacts/. Prints
# the executions per target.
#
#   scripts/fuzz.sh [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=$top/build-fuzz
# One input that takes longer than this counts as a hang.
timeout=10

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRUVO_BUILD_FUZZERS=ON -DRUVO_BUILD_TESTS=OFF -DRUVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ruvo_fuzzers

mkdir -p "$build/artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
summary=()
for source in "$top"/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  corpus=$work/$name
  mkdir -p "$corpus"
  if [[ -d $top/fuzz/corpus/$name ]]; then
    cp -R "$top/fuzz/corpus/$name/." "$corpus/"
  fi
  options=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$name-")
  if [[ -f $top/fuzz/$name.dict ]]; then
    options+=(-dict="$top/fuzz/$name.dict")
  fi
  echo "== $target for $seconds s"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" "${options[@]}" "$corpus" >"$build/artifacts/$name.log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/artifacts/$name.log" | tail -n 1)
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$build/artifacts/$name.log"
    failed+=("$target")
    summary+=("$target: FAILED (exit status $status) after ${executions:-?} executions")
  else
    summary+=("$target: ${executions:-?} executions in $seconds s, no crash or hang")
  fi
done

printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: failing targets: ${failed[*]}; inputs in $build/artifacts/" >&2
  exit 1
fi
