#!/usr/bin/env bash
# Builds the agent benchmarks (optimised, in their own build folder) with the
# stand-in service and the signed fixture agent, and runs one inside a test
# world with its own session bus:
#
#   bench/run-agent-bench.sh download [--mib N] [--runs R]
#   bench/run-agent-bench.sh launch [--runs R]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_AGENT_BENCH_BUILD:-$root/build-agent-bench}"
mode="${1:-}"
case "$mode" in
download | launch) shift ;;
*)
    echo "usage: $0 download|launch [options]" >&2
    exit 2
    ;;
esac
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target agent_bench ruvo-standin-service ruvo-fixtures >/dev/null
extra=()
if [[ "$mode" == launch ]]; then
    extra=(--agent-bundle "$build/fixtures/bundles/Ruvo.app")
fi
exec "$root/scripts/test-world.sh" --service "$build/tools/standin-service/ruvo-standin-service" \
    -- dbus-run-session -- "$build/bench/agent_bench" "$mode" "${extra[@]}" "$@"
