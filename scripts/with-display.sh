#!/usr/bin/env bash
# Runs a command with a private virtual X display (Xvfb), for tests and the
# demo on machines without a screen. The display number is the first free
# one, picked by the server itself, so parallel runs never collide.
#
#   scripts/with-display.sh COMMAND [ARGS...]
#
# The command sees DISPLAY; the server ends with the command.
set -euo pipefail
(($#)) || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

# X servers in different PID namespaces cannot see each other's lock files'
# owners, so each takes a "stale" display number and replaces the other's
# socket in the shared /tmp/.X11-unix. The web engine's sandboxed processes
# reach the server only through that socket, so every display gets a private
# socket folder in a mount namespace of its own.
if [[ "${RUVO_DISPLAY_NAMESPACE:-}" != 1 ]]; then
    namespace=(--mount)
    if (($(id -u) != 0)); then
        namespace=(--user --map-root-user --mount)
    fi
    RUVO_DISPLAY_NAMESPACE=1 exec unshare "${namespace[@]}" -- /bin/bash "$(readlink -f -- "$0")" "$@"
fi
mount --make-rprivate /
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 500); do
    [[ -s "$display_file" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "$0: Xvfb did not start" >&2; exit 1; }
    sleep 0.01
done
[[ -s "$display_file" ]] || { echo "$0: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$display_file")"
# Only X11 is there; no accessibility bus is running.
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit "$status"
