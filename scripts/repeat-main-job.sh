#!/usr/bin/env bash
# Runs the main job's set (velk_main_job: first render with the edit, then the saved states in a
# fresh host) many times in a row on a built tree, optionally with every core kept busy, and counts
# the runs in which some clip did not match. Not part of the test run: a run takes seconds, and a
# fault that shows once in a hundred runs needs hundreds.
#
#   scripts/repeat-main-job.sh BUILD_DIR [RUNS=200] [BUSY_PROCESSES=$(nproc)]
# Needs the targets velk_app_bundle, velk_test_components, velk_host and velk_main_job. The output
# of each run that fails stays in BUILD_DIR/main-job-repeat/failed-N.txt. Exit status 0 when every
# run matched.
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-200}
busy=${3:-$(nproc)}
cd "$(dirname "$0")/.."

out="$build/main-job-repeat"
rm -rf "$out"
mkdir -p "$out"
home=$(mktemp -d)
loaders=()
cleanup()
{
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

# The wrappers once, as the main job builds them.
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components"
cp -r "$build/test-components/VelkReference.component" "$components/"
VELK_TEST_HOME="$home" "$build/Velk for Live.app/Contents/Helpers/VelkScanner" >/dev/null
wrapper="$components/VelkReference Velk.component"
[ -d "$wrapper" ] || { echo "the scanner built no wrapper" >&2; exit 1; }

for ((i = 0; i < busy; i++)); do
  yes >/dev/null &
  loaders+=($!)
done

failed=0
start=$(date +%s)
for ((run = 1; run <= runs; run++)); do
  log="$out/run.txt"
  began=$(date +%s)
  if HOME="$home" "$build/tools/velk_main_job" --host "$build/tools/velk_host" \
       --wrapper "$wrapper" --home "$home" --out "$out/job" >"$log" 2>&1; then
    echo "run $run: match ($(( $(date +%s) - began )) s)"
  else
    failed=$((failed + 1))
    cp "$log" "$out/failed-$run.txt"
    echo "run $run: MISMATCH or failure (see $out/failed-$run.txt)"
    grep -E 'MISMATCH|MISSING|failed' "$log" | head -5 | sed 's/^/  /'
  fi
done
elapsed=$(( $(date +%s) - start ))

echo "$((runs - failed)) of $runs runs matched, with $busy busy processes on $(nproc) cores, in ${elapsed} s"
[ "$failed" -eq 0 ]
