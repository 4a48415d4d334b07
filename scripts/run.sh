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
#  3. the companion program starts on a home of its own with the reference plug-ins (in a virtual
#     display when there is none), syncs, and a picture of its settings window shows the plug-ins
#     it lists.
# The results stay in build/main-job (WAV files, states, waveforms.png, the engine log).
# scripts/main-job.sh runs the job on a built tree (the end-to-end test runs it too).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_app_bundle velk_test_components velk_host velk_main_job VelkForLive

status=0
bash scripts/main-job.sh build || status=$?

echo
echo "== the companion program lists the plug-ins on its settings page"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components"
cp -r build/test-components/VelkReference.component build/test-components/VelkReferenceNoStretch.component \
      build/test-components/VelkReferencePlain.component "$components/"
picture="$PWD/build/velk-for-live.png"
if [ -n "${DISPLAY:-}" ]; then
  bash scripts/show-program.sh "$home" "$picture"
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/show-program.sh "$home" "$picture"
fi
echo "state shown on the page: $(grep -m1 '^echo state' "$home/webview-trace.txt" | cut -c12- || true)"
echo "picture of the settings window: $picture"
exit "$status"
