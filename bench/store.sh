#!/usr/bin/env bash
# Hits per second of the data file against Redis, in one process: starts its own redis-server
# on a free loopback port in a temporary folder, measures, stops it by its pid.
#
# Figures in build/bench/store.txt and in docs/performance.md.
#
#   bench/store.sh [ROUNDS] [MS_PER_ROUND]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh redis-server
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target store_bench >/dev/null

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid"; wait 2>/dev/null; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --unixsocket "$dir/redis.sock" --unixsocketperm 700 >"$dir/redis.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
done
mkdir -p build/bench
{
    echo "== TCP on loopback"
    build/store_bench "$dir/counter.dat" "redis://127.0.0.1:$port" "${1:-5}" "${2:-1000}"
    rm -f "$dir/counter.dat"
    echo "== Unix socket"
    build/store_bench "$dir/counter.dat" "unix://$dir/redis.sock" "${1:-5}" "${2:-1000}"
} | tee build/bench/store.txt
python3 bench/figures.py store build/bench/store.txt
