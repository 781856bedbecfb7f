#!/usr/bin/env bash
# Builds both programs and shows what each says when started by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/plain qivagent-x11 qivserver-x11-serviced > /dev/null
echo "\$ qivagent-x11"
build/plain/apps/unix/qivagent-x11/qivagent-x11 || true
echo "\$ qivserver-x11-serviced -help"
build/plain/apps/unix/qivserver-x11-serviced/qivserver-x11-serviced -help || true
