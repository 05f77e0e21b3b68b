#!/usr/bin/env bash
# Installs, builds and runs the application against the local stand-in
# service, inside a throwaway test world, then shows its log.
#
#   scripts/demo.sh [-DC CODE] [-PellarToken TOKEN] [-pathForPellar PATH]
#
# Without arguments it runs the launch configuration of a demo organisation
# that uses a custom domain.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build

if [ "${1:-}" = "--inside" ]; then
  shift
  app=$1
  shift
  # A private home for the demo, so nothing lands in the real one; the
  # system-wide preferences folder is private to this world as well. Where
  # that folder is missing and cannot be made, the application cannot make
  # it either, so its system-level write fails without reaching /etc.
  demo_home=$(mktemp -d)
  if [ -d /etc/xdg ] || mkdir /etc/xdg 2>/dev/null; then
    mount -t tmpfs tmpfs /etc/xdg
  fi
  export HOME=$demo_home XDG_DATA_HOME=$demo_home/.local/share XDG_CONFIG_HOME=$demo_home/.config \
         XDG_CACHE_HOME=$demo_home/.cache
  log="$XDG_DATA_HOME/Logs/RuvoTessro/RuvoPellar/ruvoPellar.log"

  "$app" "$@" &
  pid=$!
  for _ in $(seq 50); do
    grep -q -e 'Status code' -e 'skipping getCustomDomain' "$log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.3
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  echo "== $log"
  cat "$log"
  echo "== user preferences ($XDG_CONFIG_HOME)"
  find "$XDG_CONFIG_HOME" -name '*.plist' -exec cat {} +
  rm -rf "$demo_home"
  exit 0
fi

"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$build"

app=$(find "$build" -path '*.app/Contents/Linux/ruvo-tessro-pellar' -type f | head -n 1)
if [ $# -eq 0 ]; then
  set -- -DC com -PellarToken acme-7Q2f9Lx -pathForPellar join
fi
exec "$top/scripts/test-world.sh" --service "$build/tools/standin-service/ruvo-standin-service" \
  -- "$0" --inside "$app" "$@"
