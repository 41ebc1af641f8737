#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh decoder    decoding a 10,000-record history answer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc 2>/dev/null || echo 2)"

run_decoder() { ./build-bench/bench/dekoder_bench --benchmark_min_time=2; }

case "${1:-all}" in
  decoder) run_decoder ;;
  all) run_decoder ;;
  *) echo "unknown benchmark: $1 (decoder)" >&2; exit 2 ;;
esac
