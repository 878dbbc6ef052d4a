#!/usr/bin/env bash
# wickerbell-fcgi against its neighbours, all behind one nginx in one run, wrk with 32
# connections: nginx + wickerbell-fcgi; nginx + fcgiwrap + wickerbell.cgi; nginx + the FastCGI
# floor (bench/fcgi_floor.c, the same file I/O per request and nothing else); a static file; an
# SSI page including the counter against the same page static; a hit on the last of 32,767
# records against a one-record file. Hits are read from the data files before and after each
# run: "lost" is answers minus hits stored (must be 0 or less: a request still in flight when wrk
# stops is stored but not answered to wrk). Resident memory of the responder after 100,000 and
# 1,000,000 requests. Results in OUT_DIR/fcgi.txt.
#
#   bench/fcgi.sh [OUT_DIR]     BENCH_SECONDS=10 per run, BENCH_THREADS=4 responder threads
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
seconds=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}

scripts/install-deps.sh nginx fcgiwrap wrk spawn-fcgi libfcgi-dev curl
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell wickerbell-cgi wickerbell-fcgi \
    wickerbell-admin >/dev/null
gcc -O2 bench/fcgi_floor.c -o "$out/fcgi_floor" -lfcgi -lpthread
source tests/e2e/common.sh nginx fcgiwrap wrk spawn-fcgi curl
bin=$PWD/build

[ -n "${BENCH_DEBUG:-}" ] && trap "cat $work/nginx-error.log $work/small/logs/*; cleanup" EXIT

# Two sites: one record, and 32,767 records with LAST at the end.
write_site "$work/small" "$bin"
write_site "$work/big" "$bin"
WICKERBELL_INI="$work/small/Wickerbell.INI" "$bin/wickerbell" /s home >/dev/null
python3 - "$work/big/data/counter.dat" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    for i in range(32766):
        f.write(("PAGE%d" % i).ljust(50).encode() + b"\0\0\0\0" + b"07-04-1998")
    f.write(b"LAST".ljust(50) + b"\0\0\0\0" + b"07-04-1998")
PY
mkdir -p "$work/floor"
cp "$work/small/data/counter.dat" "$work/floor/counter.dat"
chmod 666 "$work"/*/data/counter.dat "$work/floor/counter.dat"

# nginx's workers run as www-data: the sockets must be open to them.
umask 000
WICKERBELL_INI="$work/small/Wickerbell.INI" "$bin/wickerbell-fcgi" \
    --listen "unix:$work/small.sock" --threads "$threads" 2>>"$work/small/logs/fcgi.log" &
responder=$!
pids+=($responder)
WICKERBELL_INI="$work/big/Wickerbell.INI" "$bin/wickerbell-fcgi" \
    --listen "unix:$work/big.sock" --threads "$threads" 2>>"$work/big/logs/fcgi.log" &
pids+=($!)
spawn-fcgi -n -M 0666 -s "$work/floor.sock" -- "$out/fcgi_floor" "$work/floor/counter.dat" "$threads" \
    >/dev/null &
pids+=($!)
fcgiwrap -c "$threads" -s "unix:$work/fcgiwrap.sock" &
pids+=($!)

www=$work/small/www
# The demo page with one counter, included from the responder: one hit per page.
sed '0,/<!--#exec cmd="[^"]*" -->/s||<!--#include virtual="/counter?%2Ft+home" -->|; /#exec/d' \
    "$www/index.shtml" > "$www/ssi.shtml"
port=$(free_port)
{
    nginx_conf_head "$work" 2 1024 "$work/nginx-error.log"
    cat <<CONF
    upstream responder { server unix:$work/small.sock; }
    upstream big { server unix:$work/big.sock; }
    upstream floor { server unix:$work/floor.sock; }
    server {
        listen 127.0.0.1:$port;
        root $www;
        location ~ \.shtml\$ { ssi on; }
        location = /counter { include /etc/nginx/fastcgi_params; fastcgi_pass responder; }
        location = /big { include /etc/nginx/fastcgi_params; fastcgi_pass big; }
        location = /floor { include /etc/nginx/fastcgi_params; fastcgi_pass floor; }
        location /cgi-bin/ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $www\$fastcgi_script_name;
            fastcgi_param WICKERBELL_INI $work/small/Wickerbell.INI;
            fastcgi_pass unix:$work/fcgiwrap.sock;
        }
    }
}
CONF
} > "$work/nginx.conf"
nginx -c "$work/nginx.conf" &
pids+=($!)
base=http://127.0.0.1:$port
wait_for "$base/counter?/t+home"
curl -fs "$base/ssi.shtml" > "$www/static.html"  # the same page, its counter frozen
grep -q 'Hollowmere' "$www/static.html" || { echo "the SSI page has no counter"; exit 1; }

hits() {  # hits FILE NAME
    "$bin/wickerbell-admin" --data "$1" show "$2" --csv | tail -n 1 | cut -d, -f2
}

# run LABEL URL [FILE NAME]: one wrk run; prints rate, p50, p99 and the lost hits.
run() {
    local label=$1 url=$2 file=${3:-} name=${4:-} before=0 after=0 report requests errors lost="-"
    [ -n "$file" ] && before=$(hits "$file" "$name")
    report=$(wrk -t 2 -c 32 -d "${seconds}s" --latency "$url")
    [ -n "$file" ] && after=$(hits "$file" "$name")
    requests=$(grep -o '[0-9]* requests in' <<<"$report" | cut -d' ' -f1)
    errors=$(grep -o 'Non-2xx or 3xx responses: [0-9]*' <<<"$report" | grep -o '[0-9]*$' || echo 0)
    [ -n "$file" ] && lost=$((requests - errors - (after - before)))
    printf '%-34s %10s req/s  p50 %8s  p99 %8s  non-2xx %s  lost %s\n' "$label" \
        "$(grep 'Requests/sec' <<<"$report" | awk '{print $2}')" \
        "$(grep ' 50%' <<<"$report" | awk '{print $2}')" \
        "$(grep ' 99%' <<<"$report" | awk '{print $2}')" "$errors" "$lost"
}

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }

{
    echo "wrk -t 2 -c 32 -d ${seconds}s; responder and floor with $threads threads; $(nproc) cores"
    run "nginx + wickerbell-fcgi" "$base/counter?/t+home" "$work/small/data/counter.dat" home
    run "nginx + FastCGI floor" "$base/floor" "$work/floor/counter.dat" home
    run "nginx + fcgiwrap + wickerbell.cgi" "$base/cgi-bin/wickerbell.cgi?/t+home" \
        "$work/small/data/counter.dat" home
    run "nginx static file" "$base/static.html"
    run "nginx SSI page, counter via fcgi" "$base/ssi.shtml" "$work/small/data/counter.dat" home
    run "wickerbell-fcgi, 1 record" "$base/counter?/t+home" "$work/small/data/counter.dat" home
    run "wickerbell-fcgi, last of 32767" "$base/big?/t+last" "$work/big/data/counter.dat" last
    # Resident memory as the requests add up.
    served=$(hits "$work/small/data/counter.dat" home)
    for target in 100000 1000000; do
        while [ "$served" -lt "$target" ]; do
            wrk -t 2 -c 32 -d 5s "$base/counter?/t+home" >/dev/null
            served=$(hits "$work/small/data/counter.dat" home)
        done
        echo "wickerbell-fcgi resident after $served requests: $(rss "$responder")"
    done
} | tee "$out/fcgi.txt"
python3 bench/figures.py fcgi "$out/fcgi.txt"
