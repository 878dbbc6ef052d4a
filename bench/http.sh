#!/usr/bin/env bash
# wickerbell-http against its floors (bench/http_floor.c: the durable work of a counted hit on
# the data file, and the hit script through hiredis on Redis), with nginx's static file of the
# same bytes as the reference and nginx in front of wickerbell-fcgi beside them, all in one run
# with wrk; then wickerbell-http's resident memory over a long run. Figures land in
# OUT_DIR/http.md (default build/bench) and in docs/performance.md's block "http".
#
#   bench/http.sh [OUT_DIR]       BENCH_SECONDS=3 a round, BENCH_ROUNDS=5,
#                                 BENCH_LONG=1000000 requests (0: no memory run)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"

scripts/install-deps.sh wrk nginx redis-server libfcgi-dev libmicrohttpd-dev libhiredis-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell-http wickerbell-fcgi wickerbell-admin >/dev/null
gcc -O2 -Wall -Wextra bench/http_floor.c -o "$out/http_floor" -lmicrohttpd -lhiredis

python3 bench/http.py --bin build --floor "$out/http_floor" --script store/scripts/hit.lua \
    --out "$out" --seconds "${BENCH_SECONDS:-3}" --rounds "${BENCH_ROUNDS:-5}" \
    --long "${BENCH_LONG:-1000000}"
python3 bench/figures.py http "$out/http.md"
