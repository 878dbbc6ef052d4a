#!/usr/bin/env bash
# The programs on Redis against the same programs on the data file, in one run: wickerbell-fcgi
# behind one nginx (wrk, 32 connections, one location per store, rounds alternating) and
# wickerbell.cgi started once per hit (bench/cgi_runs.py, rounds alternating). Starts its own
# redis-server on a free loopback port in a temporary folder and stops it by its pid. Hits are
# read before and after each responder round with wickerbell-admin (which reads either store):
# "lost" is answers minus hits stored (0 or less). Results in OUT_DIR/store_programs.txt.
#
#   bench/store_programs.sh [OUT_DIR]   BENCH_SECONDS=5 per round, BENCH_ROUNDS=3,
#                                       BENCH_THREADS=4 responder threads, BENCH_CGI_RUNS=2000
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-4}
cgiRuns=${BENCH_CGI_RUNS:-2000}
build=${BENCH_BUILD:-build}

scripts/install-deps.sh nginx wrk redis-server libfcgi-dev libhiredis-dev curl
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target wickerbell wickerbell-cgi wickerbell-fcgi wickerbell-admin \
    >/dev/null
source tests/e2e/common.sh nginx wrk redis-server redis-cli curl
source bench/lib.sh
bin=$PWD/$build

redisPort=$(free_port)
redis-server --port "$redisPort" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    redis-cli -p "$redisPort" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
done

# Two sites alike but for the store; the Redis one names no DataPath.
write_site "$work/file" "$bin"
write_site "$work/redis" "$bin"
printf '[Wickerbell]\nStore=redis://127.0.0.1:%s\nGIFPath=/digits\n' "$redisPort" \
    > "$work/redis/Wickerbell.INI"
for site in file redis; do
    WICKERBELL_INI="$work/$site/Wickerbell.INI" "$bin/wickerbell" /s home >/dev/null
done
chmod 666 "$work/file/data/counter.dat"

umask 000  # nginx's workers run as www-data: the sockets must be open to them
for site in file redis; do
    WICKERBELL_INI="$work/$site/Wickerbell.INI" "$bin/wickerbell-fcgi" \
        --listen "unix:$work/$site.sock" --threads "$threads" 2>>"$work/$site/logs/fcgi.log" &
    pids+=($!)
done
port=$(free_port)
{
    nginx_conf_head "$work" 2 1024 "$work/nginx-error.log"
    cat <<CONF
    server {
        listen 127.0.0.1:$port;
        location = /file { include /etc/nginx/fastcgi_params; fastcgi_pass unix:$work/file.sock; }
        location = /redis { include /etc/nginx/fastcgi_params; fastcgi_pass unix:$work/redis.sock; }
    }
}
CONF
} > "$work/nginx.conf"
nginx -c "$work/nginx.conf" &
pids+=($!)
base=http://127.0.0.1:$port
for site in file redis; do
    wait_for "$base/$site?/t+home"
done

hits() {  # hits SITE
    WICKERBELL_INI="$work/$1/Wickerbell.INI" "$bin/wickerbell-admin" show home --csv |
        tail -n 1 | cut -d, -f2
}

# round SITE: one wrk round; prints its requests per second and adds the lost hits up.
declare -A lost=([file]=0 [redis]=0)
round() {
    local before after report requests errors
    before=$(hits "$1")
    report=$(wrk -t 2 -c 32 -d "${seconds}s" "$base/$1?/t+home")
    after=$(hits "$1")
    requests=$(grep -o '[0-9]* requests in' <<<"$report" | cut -d' ' -f1)
    errors=$(grep -o 'Non-2xx or 3xx responses: [0-9]*' <<<"$report" | grep -o '[0-9]*$' || echo 0)
    [ "$errors" -eq 0 ] || echo "$1: $errors answers were not 2xx" >&2
    lost[$1]=$((lost[$1] + requests - errors - (after - before)))
    grep 'Requests/sec' <<<"$report" | awk '{print $2}'
}

{
    echo "$(nproc) cores; responders with $threads threads; wrk -t 2 -c 32, $rounds rounds of" \
        "${seconds}s per store, alternating; wickerbell.cgi $cgiRuns runs per round"
    fileRates=() redisRates=()
    for _ in $(seq "$rounds"); do
        fileRates+=("$(round file)")
        redisRates+=("$(round redis)")
    done
    file=$(printf '%s\n' "${fileRates[@]}" | median)
    redis=$(printf '%s\n' "${redisRates[@]}" | median)
    printf 'wickerbell-fcgi, data file   %10s req/s (rounds: %s) lost %s\n' "$file" \
        "${fileRates[*]}" "${lost[file]}"
    printf 'wickerbell-fcgi, Redis       %10s req/s (rounds: %s) lost %s\n' "$redis" \
        "${redisRates[*]}" "${lost[redis]}"
    awk -v r="$redis" -v f="$file" 'BEGIN {printf "responder Redis / data file   %.2f (target >= 0.5)\n", r / f}'
    python3 bench/cgi_runs.py "$bin/wickerbell.cgi" "$work/file/Wickerbell.INI" \
        "$work/redis/Wickerbell.INI" "$cgiRuns" "$rounds"
    echo "redis-server resident: $(awk '/VmRSS/ {print $2 " kB"}' /proc/"${pids[0]}"/status)"
} | tee "$out/store_programs.txt"
python3 bench/figures.py store-programs "$out/store_programs.txt"
