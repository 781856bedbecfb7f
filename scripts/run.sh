#!/usr/bin/env bash
# Builds both programs, starts an agent under the stand-in server core and shows the messages they
# exchange, then shows what the daemon says when started by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/plain qivagent-x11 qivserver-x11-serviced qivcoredouble > /dev/null

# The agent needs an X display: a private Xvfb on the first free display, stopped on exit.
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$ready" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 300); do
  grep -q '^[0-9][0-9]*$' "$ready" && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^[0-9][0-9]*$' "$ready" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$ready")"
echo "\$ qivagent-x11"
build/plain/apps/unix/qivagent-x11/qivagent-x11 || true
echo "\$ qivcoredouble -set EnableClipboard=1 -send start -send fbUpdateRequest -for 500"
build/plain/tools/coredouble/qivcoredouble -set EnableClipboard=1 -send start -send fbUpdateRequest -for 500
echo "\$ qivserver-x11-serviced -help"
build/plain/apps/unix/qivserver-x11-serviced/qivserver-x11-serviced -help || true
