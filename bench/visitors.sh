#!/usr/bin/env bash
# What the visitor filter costs (RepeatMinutes on against off) for wickerbell.cgi and for
# wickerbell-fcgi behind nginx, on the data file (the table in tmpfs or memory) and on Redis (the
# table in Redis, on a redis-server the script starts on a free loopback port), in one run.
# Figures land in OUT_DIR/visitors.md (default build/bench).
#
#   bench/visitors.sh [OUT_DIR]     BENCH_SECONDS=8 per wrk run, BENCH_RUNS=300 CGI runs each
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"

scripts/install-deps.sh wrk nginx valgrind curl libfcgi-dev redis-server libhiredis-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell wickerbell-cgi wickerbell-fcgi >/dev/null

python3 bench/visitors.py --bin build --out "$out" --seconds "${BENCH_SECONDS:-8}" \
    --runs "${BENCH_RUNS:-300}"
python3 bench/figures.py visitors "$out/visitors.md"
