#!/usr/bin/env bash
# The main job on a built tree: scripts/main-job.sh BUILD_DIR (see scripts/run.sh). Needs the
# targets velk_app_bundle, velk_test_components, velk_host and velk_main_job. Exit status 0 when
# every clip matches, also after the states were reloaded with the audio moved.
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

out="$build/main-job"
rm -rf "$out"
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

echo "== 1. the scanner builds wrappers for the ARA plug-ins it finds"
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components"
cp -r "$build/test-components/VelkReference.component" "$build/test-components/VelkReferenceNoStretch.component" \
      "$build/test-components/VelkReferencePlain.component" "$components/"
echo "plug-ins: $(ls "$components" | tr '\n' ' ')"
echo "(the scanner waits 3 s, syncs, waits 20 s and syncs again)"
VELK_TEST_HOME="$home" "$build/Velk for Live.app/Contents/Helpers/VelkScanner"
echo "wrappers: $(cd "$components" && ls -d -- *" Velk.component" | tr '\n' ' ')"
echo "installer log:"
sed 's/^/  /' "$home/Library/Logs/Velk/Velk-app.log"

echo
echo "== 2. a set of two tracks through the wrapper of the reference plug-in"
status=0
HOME="$home" "$build/tools/velk_main_job" --host "$build/tools/velk_host" \
    --wrapper "$components/VelkReference Velk.component" --home "$home" --out "$out" || status=$?
cp "$home/Library/Logs/Velk/Velk.log" "$out/engine.log" 2>/dev/null || true
echo "results: $out (engine log: $out/engine.log)"
exit $status
