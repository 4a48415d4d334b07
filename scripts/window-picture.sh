#!/usr/bin/env bash
# Saves a picture of the engine's window hosting the reference ARA plug-in's editor, as a user sees
# it when opening the wrapper plug-in in the DAW: scripts/window-picture.sh BUILD_DIR [PICTURE].
# The scanner builds the wrapper in a home folder of its own; the headless host loads it, opens its
# window and the picture of the screen is taken while it shows. Without a display it runs under a
# virtual one. Needs the targets velk_app_bundle, velk_test_components and velk_host.
set -euo pipefail
build=$(cd "$1" && pwd)
picture=${2:-$build/main-job/engine-window.png}
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$build" "$picture"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components" "$(dirname "$picture")"
cp -r "$build/test-components/VelkReference.component" "$components/"
echo "(the scanner builds the wrapper: it waits 3 s, syncs, waits 20 s and syncs again)"
VELK_TEST_HOME="$home" "$build/Velk for Live.app/Contents/Helpers/VelkScanner"

# The window stays open for 6 s; the picture is taken once the hosted editor shows, within the
# first seconds of the instance (before it asks for the control-surface script, which is absent).
HOME="$home" "$build/tools/velk_host" --component "$components/VelkReference Velk.component" \
    --context "Vox" --offline --length 0.5 --show-editor 6 > "$home/host.txt" &
host=$!
for _ in $(seq 1 50); do
    grep -q "^window of" "$home/host.txt" 2>/dev/null && break
    sleep 0.1
done
sleep 1.5
import -window root "$home/screen.png"
wait "$host"
sed 's/^/  /' "$home/host.txt"

# The window sits at the screen's top-left corner; its size is what the host printed.
size=$(sed -n 's/^window of .*: \([0-9]*x[0-9]*\)$/\1/p' "$home/host.txt" | head -1)
convert "$home/screen.png" -crop "${size}+0+0" +repage "$picture"
echo "picture of the engine's window ($size): $picture"
