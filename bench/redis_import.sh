#!/usr/bin/env bash
# An import into a live Redis: wickerbell-http on the Redis store (StoreTimeoutMs=250, 4 threads)
# answers wrk (32 connections, one counter's .json) while wickerbell-admin imports a CSV of
# 100,000 rows, first as new counters, then again as changes, after a round without an import
# for the machine's own noise. Reports per round the import's time, wrk's answers, non-2xx
# answers, p99 and longest latency, hits lost (answers of 200 minus what the counter holds; 0 or
# less), and from Redis's slow log the longest any one command or script held Redis. Then the admin tool on a Redis held by SIGSTOP, with
# StoreTimeoutMs=300: how long `list`, `import` and `repair` take to give up. Starts its own
# redis-server on a free loopback port in a temporary folder and stops everything by pid.
# Figures in OUT_DIR/redis_import.md (default build/bench).
#
#   bench/redis_import.sh [OUT_DIR]   BENCH_SECONDS=12 of wrk a round, BENCH_ROWS=100000
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
seconds=${BENCH_SECONDS:-12}
rows=${BENCH_ROWS:-100000}
build=${BENCH_BUILD:-build}

scripts/install-deps.sh wrk redis-server libhiredis-dev libmicrohttpd-dev curl
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target wickerbell-http wickerbell-admin >/dev/null
source tests/e2e/common.sh wrk redis-server redis-cli curl
bin=$PWD/$build

redisPid=
# A Redis left stopped by SIGSTOP would not end on SIGTERM.
trap '[ -z "$redisPid" ] || kill -CONT "$redisPid" 2>/dev/null; cleanup' EXIT

redisPort=$(free_port)
redis-server --port "$redisPort" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >"$work/redis.log" 2>&1 &
redisPid=$!
pids+=("$redisPid")
for _ in $(seq 100); do
    redis-cli -p "$redisPort" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
done

mkdir -p "$work/site"
printf '[Wickerbell]\nStore=redis://127.0.0.1:%s\nStoreTimeoutMs=250\nGIFPath=/digits\n' \
    "$redisPort" >"$work/site/Wickerbell.INI"
export WICKERBELL_INI=$work/site/Wickerbell.INI
"$bin/wickerbell-admin" set home 0 >/dev/null
for round in 1 2; do
    awk -v rows="$rows" -v round="$round" \
        'BEGIN { print "name,hits,since"; for (i = 0; i < rows; i++) print "page" i "," round }' \
        >"$work/round$round.csv"
done

httpPort=$(free_port)
"$bin/wickerbell-http" --listen "127.0.0.1:$httpPort" --threads 4 2>"$work/http.log" &
pids+=($!)
for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$httpPort/healthz" && break
    sleep 0.05
done

hits() { "$bin/wickerbell-admin" show home --csv | awk -F, 'NR == 2 { print $2 }'; }

{
    echo "Import of $rows rows into the Redis store under wrk -t 2 -c 32 -d ${seconds}s on"
    echo "wickerbell-http (4 threads, StoreTimeoutMs=250), the import started after 1 s; $(nproc) cores."
    echo
    echo "| import | import took | answers | non-2xx | p99 | longest | lost hits | Redis held, longest | held > 5 ms |"
    echo "|---|---|---|---|---|---|---|---|---|"
} >"$work/report.md"
redis-cli -p "$redisPort" config set slowlog-max-len 100000 >/dev/null
for round in 0 1 2; do
    redis-cli -p "$redisPort" config set slowlog-log-slower-than 1000 >/dev/null
    redis-cli -p "$redisPort" slowlog reset >/dev/null
    before=$(hits)
    wrk -t 2 -c 32 -d "${seconds}s" --latency "http://127.0.0.1:$httpPort/home.json" \
        >"$work/wrk$round.txt" &
    wrkPid=$!
    sleep 1
    start=$(date +%s.%N)
    if [ "$round" != 0 ]; then
        "$bin/wickerbell-admin" import "$work/round$round.csv" >"$work/import$round.txt"
    fi
    took=$(awk -v from="$start" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')
    wait "$wrkPid"
    redis-cli -p "$redisPort" config set slowlog-log-slower-than 10000000 >/dev/null
    held=$(redis-cli --json -p "$redisPort" slowlog get -1 | python3 -c '
import json, sys
times = [entry[2] for entry in json.load(sys.stdin)]
print(f"{max(times, default=0) / 1000:.1f} ms | {sum(t > 5000 for t in times)}")')
    after=$(hits)
    answers=$(awk '/requests in/ { print $1 }' "$work/wrk$round.txt")
    bad=$(awk '/Non-2xx/ { print $NF }' "$work/wrk$round.txt")
    bad=${bad:-0}
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk$round.txt")
    longest=$(awk '$1 == "Latency" { print $4 }' "$work/wrk$round.txt")
    lost=$((answers - bad - (after - before)))
    what=("none" "$rows new counters" "$rows counters changed")
    [ "$round" = 0 ] && took=0
    printf '| %s | %.2f s | %s | %s | %s | %s | %s | %s |\n' "${what[$round]}" "$took" "$answers" \
        "$bad" "$p99" "$longest" "$lost" "$held" >>"$work/report.md"
done

# The admin tool on a Redis that stops answering.
printf '[Wickerbell]\nStore=redis://127.0.0.1:%s\nStoreTimeoutMs=300\nGIFPath=/digits\n' \
    "$redisPort" >"$work/site/Stopped.INI"
{
    echo
    echo "wickerbell-admin on the same Redis held by SIGSTOP, StoreTimeoutMs=300:"
    echo
    echo "| command | status | took | error line |"
    echo "|---|---|---|---|"
} >>"$work/report.md"
kill -STOP "$redisPid"
for command in list "import $work/round1.csv" repair; do
    start=$(date +%s.%N)
    status=0
    # shellcheck disable=SC2086
    WICKERBELL_INI=$work/site/Stopped.INI "$bin/wickerbell-admin" $command \
        >/dev/null 2>"$work/stopped.txt" || status=$?
    took=$(awk -v from="$start" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')
    printf '| %s | %s | %.2f s | `%s` |\n' "${command%% *}" "$status" "$took" \
        "$(head -1 "$work/stopped.txt")" >>"$work/report.md"
done
kill -CONT "$redisPid"

cp "$work/report.md" "$out/redis_import.md"
cat "$out/redis_import.md"
python3 bench/figures.py redis-import "$out/redis_import.md"
