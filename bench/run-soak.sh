#!/usr/bin/env bash
# Builds the application, the stand-in service and the soak program
# (optimised, in the benchmarks' build folder) and keeps the application's
# window open for MINUTES (10 by default) inside a test world with a virtual
# display and its own session bus, while the stand-in cycles between
# answering, 503, refused connections and a slow drip:
#
#   bench/run-soak.sh [MINUTES] [soak_bench options]
#
# See bench/soak_bench.cpp for the options and what it prints. The exit
# status is 0 when the goal was met.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_SOAK_BUILD:-$root/build-b-bench}"
minutes=10
if [[ $# -gt 0 && "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    minutes="$1"
    shift
fi
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target soak_bench ruvo_app ruvo-standin-service >/dev/null
app="$build/Ruvo Tessro Pellar.app/Contents/Linux/ruvo-tessro-pellar"
echo "soak: $(uptime)"
status=0
"$root/scripts/test-world.sh" --service "$build/tools/standin-service/ruvo-standin-service" \
    -- dbus-run-session -- "$root/scripts/with-display.sh" \
    "$build/bench/soak_bench" --app "$app" --minutes "$minutes" "$@" || status=$?
echo "soak: $(uptime)"
exit "$status"
