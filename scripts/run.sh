#!/usr/bin/env bash
# The main job: builds both programs, starts a private X display (or uses the one given with
# -display), lets X clients draw on it while an agent captures it under the stand-in server core,
# and writes what the server core sees: a line per message, a summary of the updates and a PNG of
# the framebuffer read from shared memory. Then shows what the daemon says when started by hand.
#
#   scripts/run.sh [-display DISPLAY] [-png PATH]
set -euo pipefail
cd "$(dirname "$0")/.."

display=""
png="build/plain/framebuffer.png"
while [ $# -gt 0 ]; do
  case "$1" in
    -display) display="$2"; shift 2 ;;
    -png) png="$2"; shift 2 ;;
    *) echo "usage: $0 [-display DISPLAY] [-png PATH]" >&2; exit 2 ;;
  esac
done

cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/plain qivagent-x11 qivserver-x11-serviced qivcoredouble > /dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
}
trap cleanup EXIT

if [ -z "$display" ]; then
  # A private X server on the first free display; it writes the number once it accepts clients.
  exec {fd}< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2> /dev/null)
  pids+=($!)
  read -r -t 20 number <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
  display=":$number"
  echo "private X server on display $display"
fi
export DISPLAY="$display"
echo "\$ qivagent-x11"
build/plain/apps/unix/qivagent-x11/qivagent-x11 || true

# Something to look at: a plaid background and a window that moves across it.
xsetroot -mod 16 16 -fg '#3a6ea5' -bg '#1d3557'
xmessage -geometry 440x90+60+60 -bg '#f1faee' -fg '#1d3557' \
  "This window moves while the agent captures the display." 2> /dev/null &
pids+=($!)
(
  window=$(xdotool search --sync --name '^xmessage$' | head -1)
  sleep 1
  for step in $(seq 0 40); do
    xdotool windowmove "$window" $((60 + step * 15)) $((60 + step * 10))
    sleep 0.05
  done
) 2> /dev/null &
pids+=($!)

echo "\$ qivcoredouble -level 30 -frames -png $png -for 6000"
build/plain/tools/coredouble/qivcoredouble -level 30 -frames -png "$png" -for 6000
echo "\$ qivserver-x11-serviced -help"
build/plain/apps/unix/qivserver-x11-serviced/qivserver-x11-serviced -help || true
