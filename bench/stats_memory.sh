#!/usr/bin/env bash
# wickerbell-http's memory while its stats page is asked for again and again, at 10,000 and
# 200,000 counters (bench/stats_memory.py): fails when 100 pages leave it holding more than 10 MB
# above what it held after the first. Results in OUT_DIR/stats_memory.md (default build/bench).
#
#   bench/stats_memory.sh [OUT_DIR]     BENCH_COUNTERS=10000,200000, BENCH_REQUESTS=100,
#                                       BENCH_BUILD=build
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
build=${BENCH_BUILD:-build}

scripts/install-deps.sh libmicrohttpd-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target wickerbell-http wickerbell-admin >/dev/null
python3 bench/stats_memory.py --bin "$build" --counters "${BENCH_COUNTERS:-10000,200000}" \
    --requests "${BENCH_REQUESTS:-100}" --out "$out/stats_memory.md"
