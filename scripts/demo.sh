#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it with the
# simulated reader and a demo cassette attached as a removable drive.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target velmora-demo velmora-client
exec ./build/velmora-demo "$@"
