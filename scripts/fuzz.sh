#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz and runs
# them: each one first over its corpus, then on new inputs, SECONDS in all.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]     (default: all 20)
#
# TARGET is a file name of tests/fuzz without "fuzz_" and ".cpp" (history,
# users, control...). Each target works on its own corpus in
# build-fuzz/run/TARGET/corpus, which starts as a copy of the committed seeds
# in tests/fuzz/corpus/TARGET and keeps what the runs find, and uses the
# dictionary tests/fuzz/TARGET.dict. Targets run two at a time
# (FUZZ_JOBS=N changes that). An input that crashes, leaks, takes over a
# second or over 2 GB is kept in tests/fuzz/crashes/TARGET/ and the script
# exits 1; run the target on that file to see it again.
# Without clang (or its fuzzer runtime) the script says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
which_targets=${1:-all}
seconds=${2:-20}
jobs=${FUZZ_JOBS:-2}
build=$root/build-fuzz

all=()
for f in tests/fuzz/fuzz_*.cpp; do
  t=${f#tests/fuzz/fuzz_}
  all+=("${t%.cpp}")
done
if [ "$which_targets" = all ]; then
  targets=("${all[@]}")
elif [ -f "tests/fuzz/fuzz_$which_targets.cpp" ]; then
  targets=("$which_targets")
else
  echo "fuzz: no target '$which_targets'; targets: all ${all[*]}" >&2
  exit 2
fi

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is not installed, fuzz targets skipped"
  exit 0
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
  echo "fuzz: clang's fuzzer runtime (libclang-rt-14-dev) is missing, fuzz targets skipped"
  exit 0
fi

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DBUILD_TESTING=OFF \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j"$jobs" --target fuzz_targets; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "fuzz: the build failed (whole log: $build/build.log)"
  exit 1
fi

# One target; its findings go to run/TARGET/log and its verdict to run/TARGET/result.
run_target() {
  local t=$1 dir=$build/run/$1
  local crashes=$root/tests/fuzz/crashes/$1
  mkdir -p "$dir/corpus" "$crashes"
  rm -f "$dir/result" "$dir/log"
  if [ -d "tests/fuzz/corpus/$t" ]; then cp "tests/fuzz/corpus/$t"/* "$dir/corpus/"; fi
  local dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then dict=(-dict="tests/fuzz/$t.dict"); fi
  local rc=0
  # The sanitizer's allocator keeps freed memory for reuse; over a long run
  # of inputs of every size that alone passes the memory limit, so it gives
  # it back every second.
  ASAN_OPTIONS=detect_leaks=1:allocator_release_to_os_interval_ms=1000 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -detect_leaks=1 \
    -close_fd_mask=1 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$crashes/" \
    "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  # The figures of the last status line ("#N ... cov: C ft: F ..."); the
  # final statistics give the exact number of runs when the run ended normally.
  local runs cov ft last found line
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  line="fuzz $t: ${runs:-?} runs, cov: ${cov:-?} ft: ${ft:-?}, corpus $(find "$dir/corpus" -type f | wc -l) files"
  found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$dir/log" | head -n 1)
  if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
    echo "$line, crashes: 0" >"$dir/result"
    return 0
  fi
  {
    echo "$line, crashes: 1 (exit $rc)"
    # The cause, and the first frame in the service's own sources.
    grep -m 4 -E '^==[0-9]+== ?ERROR|^SUMMARY|^ALARM|runtime error|does not hold|^terminate called' "$dir/log" |
      sed 's/^/    /' || true
    grep -m 1 -E " in .* $root/(knihovny|notifier)/" "$dir/log" | sed 's/^ */    at /' || true
    echo "    reproducer: ${found:-none written}; log: $dir/log"
    if [ -n "$found" ]; then echo "    again: $build/fuzz/fuzz_$t $found"; fi
  } >"$dir/result"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${targets[@]}"; do
  if [ -f "$build/run/$t/result" ]; then
    cat "$build/run/$t/result"
    grep -q 'crashes: 0$' "$build/run/$t/result" || status=1
  else
    echo "fuzz $t: the run did not finish (log: $build/run/$t/log)"
    status=1
  fi
done
# Only the targets that found something keep a folder of reproducers.
rmdir tests/fuzz/crashes/* tests/fuzz/crashes 2>/dev/null || true
exit $status
