#!/usr/bin/env bash
# Replicas of wickerbell-http in front of one Redis (append-only, appendfsync everysec as the
# manifests set it): the rate of one and of two replicas, and the processor time Redis and the
# replicas spend per hit. Figures land in OUT_DIR/replicas.md (default build/bench).
#
#   bench/replicas.sh [OUT_DIR]       BENCH_SECONDS=10 per run
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"

scripts/install-deps.sh wrk redis-server
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell-http wickerbell-admin >/dev/null

python3 bench/replicas.py --bin build --out "$out" --seconds "${BENCH_SECONDS:-10}"
