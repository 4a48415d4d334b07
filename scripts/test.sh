#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer. Each build tree has its
# own JUCE library; ccache shares the work between them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Tests that start the web view or other windows need a display; a virtual one serves.
run() { xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; }

build() {  # build DIR TARGET [cmake options...]
    local dir=$1 target=$2; shift 2
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target "$target"
}

echo "== normal build"
build build all -DCMAKE_BUILD_TYPE=RelWithDebInfo
run ctest --test-dir build -j "$jobs" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Optimised with debug information, like the normal build: a debug build of the framework prints
# its banner on every program's standard error, which the tests of child programs read.
build build-asan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=ON -DVELK_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run ctest --test-dir build-asan -j "$jobs" --timeout 600

echo "== ThreadSanitizer (threaded tests)"
# Only the programs of the threaded tests: the rest would run under no sanitizer here.
build build-tsan velk_threaded_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TSAN=ON -DVELK_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    run ctest --test-dir build-tsan -L threads -j "$jobs" --timeout 600
