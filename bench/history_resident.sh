#!/usr/bin/env bash
# The resident programs with a hit that keeps its day against the same hit with History=off:
# wickerbell-http answering directly and wickerbell-fcgi behind nginx, two sites each (one with
# the days kept, one without), wrk rounds taken in turn so both meet the same load; every
# answered hit must be stored. Results in OUT_DIR/history_resident.txt.
#
#   bench/history_resident.sh [OUT_DIR]   BENCH_SECONDS=5 a round, BENCH_ROUNDS=3
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}

scripts/install-deps.sh wrk nginx libfcgi-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target wickerbell-http wickerbell-fcgi wickerbell-admin >/dev/null
bin=$PWD/build

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() {  # a TCP port or a socket file, at most 10 s
    for _ in $(seq 100); do
        if [[ $1 == /* ]]; then [ -S "$1" ] && return 0; else
            (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        fi
        sleep 0.1
    done
    echo "nothing listens on $1" >&2
    exit 1
}

declare -A http_port
for site in on off; do
    mkdir -p "$work/$site"
    printf '[Wickerbell]\nDataPath=%s/%s/\nHistory=%s\n' "$work" "$site" "$site" >"$work/$site.ini"
    WICKERBELL_INI=$work/$site.ini "$bin/wickerbell-admin" set home 0 >/dev/null  # the web creates none
    http_port[$site]=$(free_port)
    WICKERBELL_INI=$work/$site.ini "$bin/wickerbell-http" --threads 2 \
        --listen "127.0.0.1:${http_port[$site]}" 2>>"$work/http-$site.log" &
    pids+=($!)
    # nginx's workers run as www-data: the socket must be open to them.
    (umask 000 && exec env WICKERBELL_INI="$work/$site.ini" "$bin/wickerbell-fcgi" --threads 2 \
        --listen "unix:$work/fcgi-$site.sock" 2>>"$work/fcgi-$site.log") &
    pids+=($!)
done
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
    proxy_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$nginx_port;
        location /on/ { include /etc/nginx/fastcgi_params;
                        fastcgi_pass unix:$work/fcgi-on.sock; }
        location /off/ { include /etc/nginx/fastcgi_params;
                         fastcgi_pass unix:$work/fcgi-off.sock; }
    }
}
EOF
for site in on off; do wait_for "${http_port[$site]}"; wait_for "$work/fcgi-$site.sock"; done
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for "$nginx_port"
for url in "http://127.0.0.1:${http_port[on]}/home.svg?count=0" "http://127.0.0.1:$nginx_port/on/home.svg?count=0"; do
    status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
    [ "$status" = 200 ] || { echo "$url answers $status, not 200" >&2; exit 1; }
done

stored() {  # the hits of HOME on a site
    WICKERBELL_INI=$work/$1.ini "$bin/wickerbell-admin" list --csv | awk -F, '$1 == "HOME" { print $2 }'
}
rate() {  # requests/s and answers 2xx of one wrk round
    wrk -t2 -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ { r = $2 } /requests in/ { n = $1 } /Non-2xx/ { bad = $NF }
        END { print r, n - bad }'
}
declare -A total=([on]=0 [off]=0)
{
    echo "History=on against History=off, wrk -t2 -c16, ${seconds} s rounds taken in turn"
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    for entry in http fcgi; do
        declare -A sum=([on]=0 [off]=0)
        for _ in $(seq "$rounds"); do
            for site in on off; do
                if [ "$entry" = http ]; then url=http://127.0.0.1:${http_port[$site]}/home.svg
                else url=http://127.0.0.1:$nginx_port/$site/home.svg; fi
                read -r r n < <(rate "$url")
                sum[$site]=$(python3 -c "print(${sum[$site]} + $r)")
                total[$site]=$((total[$site] + n))
            done
        done
        on=$(python3 -c "print(round(${sum[on]} / $rounds))")
        off=$(python3 -c "print(round(${sum[off]} / $rounds))")
        echo "$entry: History=on $on/s, History=off $off/s, off/on $(python3 -c "print(round($off / $on, 3))")"
        unset sum
    done
    for site in on off; do
        kept=$(stored "$site")
        echo "site $site: $kept hits stored, ${total[$site]} answered"
        [ -n "$kept" ] && [ "$kept" -ge "${total[$site]}" ] || { echo "LOST: fewer hits stored than answered" >&2; exit 1; }
    done
} | tee "$out/history_resident.txt"
