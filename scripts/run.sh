#!/usr/bin/env bash
# Builds and runs the system's main job, as far as it exists:
#  1. the control-surface script runs against a stand-in of the DAW with a small set of tracks, and
#     the engine's link receives and converts the clips of its track;
#  2. the scanner of the application bundle finds the ARA plug-ins in a home folder of its own and
#     builds a wrapper for each (the wrappers carry the engine template of the bundle);
#  3. the headless host plays audio through a reference plug-in bundle, as the DAW would;
#  4. the companion program starts on the same home (in a virtual display when there is none),
#     syncs, and a picture of its settings window shows the plug-ins it lists.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velk_live_demo velk_app_bundle velk_test_components velk_host VelkForLive

echo "== 1. clips of a track, from the control-surface script to the engine"
./build/tools/velk_live_demo

echo
echo "== 2. the scanner builds wrappers for the ARA plug-ins it finds"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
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
echo "== 3. the headless host plays one second through a reference plug-in"
./build/platform/au/velk_host --component build/test-components/VelkReferencePlain.component \
    --context "Vox" --offline --length 1 --output "$home/out.wav"
echo "wrote $(stat -c %s "$home/out.wav") bytes of audio"

echo
echo "== 4. the companion program lists the plug-ins on its settings page"
picture="$PWD/build/velk-for-live.png"
if [ -n "${DISPLAY:-}" ]; then
  bash scripts/show-program.sh "$home" "$picture"
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/show-program.sh "$home" "$picture"
fi
echo "state shown on the page: $(grep -m1 '^echo state' "$home/webview-trace.txt" | cut -c12-)"
echo "picture of the settings window: $picture"
