#!/usr/bin/env bash
# Builds and runs the system's main job:
#  1. the scanner of the application bundle finds the ARA plug-ins in a home folder of its own and
#     builds a wrapper for each (the wrappers are copies of the engine bundle);
#  2. the stand-in DAW (the control-surface script on a stand-in of the DAW's API) holds a set of
#     two tracks whose clips play audio files written for it; the headless host loads the wrapper of
#     the reference ARA plug-in on both tracks, waits until both are ready, renders the set offline
#     and writes one WAV per track; each clip is compared with what it should sound like, the
#     waveforms are drawn into a PNG, and the saved states are rendered again in a fresh host with
#     the audio files moved.
# The results stay in build/main-job (WAV files, states, waveforms.png, the engine log).
# scripts/main-job.sh runs the job on a built tree (the end-to-end test runs it too).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_app_bundle velk_test_components velk_host velk_main_job

bash scripts/main-job.sh build
