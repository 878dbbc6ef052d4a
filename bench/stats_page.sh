#!/usr/bin/env bash
# The stats page of wickerbell-http for 10,000 counters: time per page and the server's memory
# (bench/stats_page.py). Results in OUT_DIR/stats_page.md (default build/bench).
#
#   bench/stats_page.sh [OUT_DIR]     BENCH_COUNTERS=10000, BENCH_REQUESTS=30, BENCH_BUILD=build
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
build=${BENCH_BUILD:-build}

scripts/install-deps.sh libmicrohttpd-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target wickerbell-http wickerbell-admin stats_bench >/dev/null
python3 bench/stats_page.py --bin "$build" --counters "${BENCH_COUNTERS:-10000}" \
    --requests "${BENCH_REQUESTS:-30}" --out "$out/stats_page.md"
