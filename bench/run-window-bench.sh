#!/usr/bin/env bash
# Builds the window benchmarks, the application and the stand-in service
# (optimised, in their own build folder) and runs one benchmark inside a test
# world with a virtual display and its own session bus:
#
#   bench/run-window-bench.sh start|memory|idle|roundtrip [window_bench options]
#
# start and memory compare the application with the minimal window and with
# Chromium in app mode; idle and
# roundtrip measure the application. See bench/window_bench.cpp for options.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RUVO_WINDOW_BENCH_BUILD:-$root/build-b-bench}"
mode="${1:-}"
case "$mode" in
start | memory | idle | roundtrip) shift ;;
*)
    echo "usage: $0 start|memory|idle|roundtrip [options]" >&2
    exit 2
    ;;
esac
# Chromium, the browser the start and memory figures compare against, comes
# with the benchmarks' own packages.
"$root/scripts/install-deps.sh" --bench >/dev/null
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target window_bench minimal_window ruvo_app ruvo-standin-service >/dev/null
app="$build/Ruvo Tessro Pellar.app/Contents/Linux/ruvo-tessro-pellar"
# Services the session bus starts on demand (the desktop portals Chromium asks
# for) need the display too, or they fail and keep their callers waiting.
exec "$root/scripts/test-world.sh" --service "$build/tools/standin-service/ruvo-standin-service" \
    -- dbus-run-session -- "$root/scripts/with-display.sh" bash -c '
        dbus-update-activation-environment DISPLAY GDK_BACKEND NO_AT_BRIDGE &&
        exec "$@"' window-bench \
    "$build/bench/window_bench" "$mode" --app "$app" --minimal "$build/bench/minimal_window" "$@"
