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
#  3. the headless host opens the wrapper's window under a display (a virtual one when there is
#     none) and a picture of the engine's window hosting the reference plug-in's editor is saved.
# The results stay in build/main-job (WAV files, states, waveforms.png, engine-window.png, the engine log).
# scripts/main-job.sh runs the job on a built tree (the end-to-end test runs it too).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_app_bundle velk_test_components velk_host velk_main_job

status=0
bash scripts/main-job.sh build || status=$?

echo
echo "== 3. the engine's window hosting the reference plug-in's editor, as the DAW shows it"
bash scripts/window-picture.sh build build/main-job/engine-window.png
exit $status
