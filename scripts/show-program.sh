#!/usr/bin/env bash
# Starts the companion program on the display in DISPLAY with the home folder $1, waits until its
# settings page has received the program's state (after the start's sync), saves a picture of its
# window as $2 and ends the program.
set -euo pipefail
home=$1
picture=$2
program="build/Velk for Live.app/Contents/x86_64-linux/Velk for Live"
trace="$home/webview-trace.txt"
rm -f "$trace"

# The web view's trace tells when the page has shown the state.
VELK_TEST_HOME="$home" VELK_WEBVIEW_TRACE="$trace" "$program" >"$home/program-output.txt" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  grep -q "^echo state" "$trace" 2>/dev/null && break
  sleep 0.1
done
sleep 1   # the page reports its height and the window follows it
import -window "Velk for Live" "$picture"
