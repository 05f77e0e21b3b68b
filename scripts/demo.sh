#!/usr/bin/env bash
# Installs, builds and runs the application against the local stand-in
# service, inside a throwaway test world, in its window.
#
#   scripts/demo.sh [-DC CODE] [-PellarToken TOKEN] [-pathForPellar PATH] [...]
#
# Without arguments it runs the launch configuration of a demo organisation
# that uses a custom domain. With a display (DISPLAY or WAYLAND_DISPLAY) the
# window is yours: join a session with any nine-digit key, and the demo ends
# when you close the window. Without one, the demo runs on a virtual display,
# types a demo key and e-mail into the join page itself and saves
# screenshots in build/demo/. Either way it ends with what the stand-in
# agent reported.
set -euo pipefail
self=$(readlink -f -- "$0")
top=$(cd "$(dirname "$self")/.." && pwd)
build=$top/build
control=${RUVO_STANDIN_CONTROL:-http://127.0.0.1:8090}
demo_key=918273645
demo_email=customer@example.test

# The stand-in agent's reports since the world started, as JSON.
agent_reports() {
  curl -fsS "$control/_control/agent_reports"
}

# Prints the agent's report in a readable form, or says there was none.
print_report() {
  local reports
  reports=$(agent_reports 2>/dev/null || echo '[]')
  python3 - "$reports" <<'EOF'
import json, sys
reports = json.loads(sys.argv[1])
if not reports:
    print("== the agent was not started (no report from the stand-in agent)")
    sys.exit(0)
report = reports[-1]
details = report.get("join_details") or {}
print("== the stand-in agent started and reported what it was given")
print(f"  session key:    {details.get('key')}")
print(f"  e-mail:         {details.get('email')}")
print(f"  web server:     {details.get('webServerName')}")
print(f"  data centre:    {details.get('DC')}")
print(f"  join details:   mode {report.get('join_file_mode')}, "
      f"{'well formed' if report.get('join_file_well_formed') else 'NOT well formed'}")
print(json.dumps(report, indent=2))
EOF
}

# Waits up to $2 seconds until the command $1 succeeds.
wait_until() {
  local check=$1 seconds=$2
  for ((i = 0; i < seconds * 10; i++)); do
    if eval "$check"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A usable display from inside the world: an X server that answers, or a
# Wayland socket on the file system (the world's network namespace hides
# abstract sockets, not files).
display_usable() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket=$WAYLAND_DISPLAY
    [[ "$socket" == /* ]] || socket=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$socket
    if [ -S "$socket" ]; then
      export WAYLAND_DISPLAY=$socket
      return 0
    fi
  fi
  [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1
}

# Runs inside the world, on its session bus with a Secret Service.
inside() {
  local bundle=$1
  shift
  # Next to the build the bundle comes from: build/demo.
  local artifacts
  artifacts=$(dirname "$bundle")/demo
  if [ -z "${RUVO_DEMO_HEADLESS:-}" ] && ! display_usable; then
    echo "demo: no usable display; running on a virtual one"
    RUVO_DEMO_HEADLESS=1 exec "$top/scripts/with-display.sh" "$self" --inside "$bundle" "$@"
  fi

  # A private home for the demo with the application installed for its user,
  # so nothing lands in the real home; the system-wide preferences folder is
  # private to this world as well.
  demo_home=$(mktemp -d)
  trap 'rm -rf "$demo_home"' EXIT
  mkdir -p /etc/xdg
  mount -t tmpfs tmpfs /etc/xdg
  # The display's credentials stay where the desktop keeps them.
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
  fi
  export HOME=$demo_home XDG_DATA_HOME=$demo_home/.local/share XDG_CONFIG_HOME=$demo_home/.config \
    XDG_CACHE_HOME=$demo_home/.cache XDG_RUNTIME_DIR=$demo_home/run
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$demo_home/Applications"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  cp -a "$bundle" "$demo_home/Applications/"
  local app
  app=$demo_home/Applications/$(basename "$bundle")/Contents/Linux/ruvo-tessro-pellar
  local log=$XDG_DATA_HOME/Logs/RuvoTessro/RuvoPellar/ruvoPellar.log

  "$app" "$@" &
  local pid=$!

  if [ -z "${RUVO_DEMO_HEADLESS:-}" ]; then
    echo "demo: the window is open; close it to end the demo"
    wait "$pid" || true
    print_report
    echo "== the application's log: the last lines"
    tail -n 40 "$log" 2>/dev/null || true
    return 0
  fi

  mkdir -p "$artifacts"
  local ok=1
  if ! wait_until "curl -fsS '$control/_control/page_events' | grep -q '\"loaded\"'" 60; then
    echo "demo: the join page did not load" >&2
    ok=0
  fi
  local window
  window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" | head -n 1 || true)
  if [ -z "$window" ]; then
    echo "demo: the application showed no window" >&2
    ok=0
  fi
  if ((ok)); then
    sleep 0.5
    import -window "$window" "$artifacts/join-page.png"
    # The page puts the keyboard in the session key's field once the web view
    # has taken the focus from the window.
    xdotool windowfocus --sync "$window"
    sleep 0.5
    xdotool type --delay 30 "$demo_key"
    xdotool key Tab
    xdotool type --delay 30 "$demo_email"
    xdotool key Return
    if wait_until "agent_reports | grep -q join_details" 90; then
      sleep 0.5
      import -window "$window" "$artifacts/agent-started.png"
    else
      echo "demo: no report from the agent" >&2
      ok=0
    fi
  fi
  print_report
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ((!ok)); then
    echo "== the application's log ($log)"
    cat "$log" 2>/dev/null || true
    return 1
  fi
  echo "== screenshots: $artifacts/join-page.png, $artifacts/agent-started.png"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
  exit $?
fi

"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$build"

bundle=$build/"Ruvo Tessro Pellar.app"
if [ $# -eq 0 ]; then
  set -- -DC com -PellarToken acme-7Q2f9Lx -pathForPellar join
fi
exec "$top/scripts/test-world.sh" --service "$build/tools/standin-service/ruvo-standin-service" \
  -- dbus-run-session --config-file="$top/tests/support/private-session-bus.conf" \
  -- "$top/tests/support/with-secret-service.sh" "$self" --inside "$bundle" "$@"
