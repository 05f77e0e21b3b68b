#!/usr/bin/env bash
# Runs a command with a private headless Wayland compositor (weston), for the
# tests that run the window under Wayland. The compositor has no input and no
# X server beside it: the command sees WAYLAND_DISPLAY (an absolute socket
# path) and no DISPLAY.
#
#   scripts/with-wayland.sh COMMAND [ARGS...]
#
# The compositor ends with the command.
set -euo pipefail
(($#)) || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

# Like the X display's wrapper, a mount namespace of its own: what the tests
# mount for their run (a private /etc/xdg) ends with it.
if [[ "${RUVO_DISPLAY_NAMESPACE:-}" != 1 ]]; then
    namespace=(--mount)
    if (($(id -u) != 0)); then
        namespace=(--user --map-root-user --mount)
    fi
    RUVO_DISPLAY_NAMESPACE=1 exec unshare "${namespace[@]}" -- /bin/bash "$(readlink -f -- "$0")" "$@"
fi
mount --make-rprivate /

runtime=$(mktemp -d)
chmod 0700 "$runtime"
socket=wayland-ruvo
log=$runtime/weston.log
# The kiosk shell starts no helper clients of its own (panel, keyboard),
# which on a loaded machine could hold up the first window.
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --use-pixman --width=1280 \
    --height=800 --shell=kiosk-shell.so --no-config --socket="$socket" --idle-time=0 \
    >"$log" 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 500); do
    [[ -S "$runtime/$socket" ]] && break
    kill -0 "$compositor" 2>/dev/null || { echo "$0: weston did not start" >&2; cat "$log" >&2; exit 1; }
    sleep 0.01
done
[[ -S "$runtime/$socket" ]] || { echo "$0: weston gave no socket" >&2; exit 1; }
export WAYLAND_DISPLAY=$runtime/$socket GDK_BACKEND=wayland NO_AT_BRIDGE=1
unset DISPLAY
status=0
"$@" || status=$?
if ((status != 0)); then
    echo "---- weston's log ----" >&2
    tail -n 40 "$log" >&2
fi
exit "$status"
