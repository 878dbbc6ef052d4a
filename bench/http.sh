#!/usr/bin/env bash
# wickerbell-http against nginx serving a static file of the same size and against nginx in
# front of wickerbell-fcgi, all in one run with wrk (32 connections); then wickerbell-http's
# resident memory over a long run. Figures land in OUT_DIR/http.md (default build/bench).
#
#   bench/http.sh [OUT_DIR]       BENCH_SECONDS=10 per rate, BENCH_LONG=1000000 requests
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"

scripts/install-deps.sh wrk nginx libfcgi-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell-http wickerbell-fcgi wickerbell-admin >/dev/null

python3 bench/http.py --bin build --out "$out" --seconds "${BENCH_SECONDS:-10}" \
    --long "${BENCH_LONG:-1000000}"
