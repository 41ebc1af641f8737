#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the sources' structure
# (scripts/check_structure.py), builds, makes the Debian
# package, runs the unit and end-to-end tests (the package's among them),
# then builds and runs the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and once more under ThreadSanitizer (built with
# clang, which also checks the lock annotations: a guarded member touched
# without its lock fails that build); last, the fuzz targets run for a short
# while each (scripts/fuzz.sh).
#
# The black-box tests spend most of their time waiting (retry schedules,
# outages, restarts), so they run beside the sanitizer builds and the fuzz
# runs, which go at a lower priority. Their output follows once all is done.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

# Functions over 60 lines and mutable file-level state outside the core
# (scripts/structure_allow.txt names the exceptions) fail the run.
STRUCTURE_STATE_FAILS=1 python3 scripts/check_structure.py

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && cpack -G DEB)

log=$(mktemp "${TMPDIR:-/tmp}/tervana-ctest-XXXXXX")
# Three black-box groups that mostly wait, and a slot for the unit tests.
(cd build && ctest --output-on-failure -j"$((jobs + 2))") >"$log" 2>&1 &
ctest_pid=$!
trap 'kill "$ctest_pid" 2>/dev/null || true; rm -f "$log"' EXIT

nice -n 10 cmake -S . -B build-asan -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug
nice -n 10 cmake --build build-asan -j"$jobs" --target unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 nice -n 10 ctest --output-on-failure -j"$jobs")

nice -n 10 cmake -S . -B build-tsan -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTHREAD_SAFETY_ANALYSIS=ON
nice -n 10 cmake --build build-tsan -j"$jobs" --target unit_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 nice -n 10 ctest --output-on-failure -j"$jobs")

nice -n 10 bash scripts/fuzz.sh all 20

status=0
wait "$ctest_pid" || status=$?
echo "=== unit and end-to-end tests (build) ==="
cat "$log"
exit "$status"
