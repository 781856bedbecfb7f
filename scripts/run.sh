#!/usr/bin/env bash
# Builds both programs, starts an agent under the stand-in server core and shows the messages they
# exchange, then shows what the daemon says when started by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/plain qivagent-x11 qivserver-x11-serviced qivcoredouble > /dev/null
echo "\$ qivagent-x11"
build/plain/apps/unix/qivagent-x11/qivagent-x11 || true
echo "\$ qivcoredouble -set EnableClipboard=1 -send start -send fbUpdateRequest -for 500"
build/plain/tools/coredouble/qivcoredouble -set EnableClipboard=1 -send start -send fbUpdateRequest -for 500
echo "\$ qivserver-x11-serviced -help"
build/plain/apps/unix/qivserver-x11-serviced/qivserver-x11-serviced -help || true
