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
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_app_bundle velk_test_components velk_host velk_main_job

out="$PWD/build/main-job"
rm -rf "$out"
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

echo "== 1. the scanner builds wrappers for the ARA plug-ins it finds"
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components"
cp -r build/test-components/VelkReference.component build/test-components/VelkReferenceNoStretch.component \
      build/test-components/VelkReferencePlain.component "$components/"
echo "plug-ins: $(ls "$components" | tr '\n' ' ')"
echo "(the scanner waits 3 s, syncs, waits 20 s and syncs again)"
VELK_TEST_HOME="$home" "build/Velk for Live.app/Contents/Helpers/VelkScanner"
echo "wrappers: $(cd "$components" && ls -d -- *" Velk.component" | tr '\n' ' ')"
echo "installer log:"
sed 's/^/  /' "$home/Library/Logs/Velk/Velk-app.log"

echo
echo "== 2. a set of two tracks through the wrapper of the reference plug-in"
status=0
HOME="$home" ./build/tools/velk_main_job --host ./build/platform/au/velk_host \
    --wrapper "$components/VelkReference Velk.component" --home "$home" --out "$out" || status=$?
cp "$home/Library/Logs/Velk/Velk.log" "$out/engine.log" 2>/dev/null || true
echo "results: $out (engine log: $out/engine.log)"
exit $status
