#!/usr/bin/env bash
# Builds and runs the system's main job, as far as it exists: the control-surface script runs
# against a stand-in of the DAW with a small set of tracks, and the engine's link receives and
# converts the clips of its track.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_live_demo
exec ./build/tools/velk_live_demo
