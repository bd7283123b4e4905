#!/usr/bin/env bash
# Installs what is missing, builds the program in the source tree and starts
# it, with the simulated reader and a demo cassette attached as a removable
# drive, in the directory it was called from: the file dialogs start there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)" --target velmora-demo velmora-client
exec "$root/build/velmora-demo" "$@"
