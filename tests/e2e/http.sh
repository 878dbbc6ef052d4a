#!/usr/bin/env bash
# The nginx recipe of docs/servers.md end to end: wickerbell-http started as systemd starts it
# (systemd-socket-activate hands it the socket), nginx in front with proxy_pass. Checks that the
# count rises by exactly one per fetch, that queries reach the counter as typed (encoded
# switches, double encoding), the refusals, the health check through the proxy, that nothing
# about a visitor reaches the log, and a clean stop on SIGTERM.
#
#   http.sh BIN_DIR        fails when nginx, curl or systemd-socket-activate is missing
set -euo pipefail
bin=$(cd "$1" && pwd)
source "$(dirname "$0")/common.sh" nginx curl systemd-socket-activate
need_built "$bin/wickerbell-http"

root=$work
write_site "$root" "$bin"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set home 41 --since 07-04-1998 >/dev/null
port=$(free_port)
http_port=$(free_port)
write_nginx_proxy_conf "$root" "$port" "$http_port"

# Behind a proxy every connection comes from the proxy's address: no limit per address.
# systemd-socket-activate passes on only the environment named with -E.
systemd-socket-activate -E WICKERBELL_INI="$root/Wickerbell.INI" -l "127.0.0.1:$http_port" \
    "$bin/wickerbell-http" --per-address 0 2>"$root/logs/http.log" &
http_pid=$!
pids+=($http_pid)
nginx -c "$root/nginx.conf" &
pids+=($!)
base="http://127.0.0.1:$port/wickerbell/"
wait_for "${base}healthz"

# status URL: the status code, then the body, one line.
ask() { curl -s -A "Visitor-Agent/9" -w ' %{http_code}' "$@"; }

[ "$(ask "${base}healthz")" = "ok 200" ] || fail "health through the proxy: $(ask "${base}healthz")"
previous=41
for fetch in 1 2 3 4 5; do
    answer=$(ask -H "X-Forwarded-For: 203.0.113.9" "$base?/t+home")
    [ "${answer##*$'\n'}" = "$((previous + 1)) 200" ] || fail "fetch $fetch: $answer"
    previous=$((previous + 1))
done
echo "ok: nginx proxy_pass, the count rose by one per fetch to $previous"

check() {
    local what=$1 expected=$2 answer
    shift 2
    answer=$(ask "$@")
    [[ $answer == *"$expected" ]] || fail "$what: wanted ...$expected, got: $answer"
}
check "encoded switches" "$((previous + 1)) since 07-04-1998 200" "$base?%2Fd+%2Ft+home"
check "a look without a hit" "$((previous + 1)) 200" "$base?/i+/t+home"
check "a reset" "Counters are not reset from the web! 403" "$base?/r+home"
check "a reset encoded twice" "No such Wickerbell counter! 404" "$base?%252Fr+home"
check "a new counter" "No such Wickerbell counter! 404" "$base?brand+new"
check "another path" "No such Wickerbell counter! 404" "${base}elsewhere?/t+home"
check "POST" "Only GET and HEAD are answered! 405" -d x "$base?/t+home"
check "a long query" "Wickerbell request too long! 414" "$base?home+$(printf '%03000d' 0)"
# Straight to wickerbell-http: nginx itself refuses a request line this long.
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/?home+$(printf '%09000d' 0)")" = 414 ] ||
    fail "a request line beyond wickerbell-http's memory is not 414"
stored=$(WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" show home --csv | tail -n 1)
[ "$stored" = "HOME,$((previous + 1)),07-04-1998" ] || fail "the data file holds $stored"
echo "ok: queries arrive as typed; refusals change nothing"

# A folder where the data file should be: no hit could count, and the health check says so
# through the proxy. With the data file not there yet the first hit could create it: ok. And ok
# once the file is back.
mv "$root/data/counter.dat" "$root/data/away"
mkdir "$root/data/counter.dat"
check "health with a folder in the data file's place" "unavailable 503" "${base}healthz"
rmdir "$root/data/counter.dat"
check "health before the data file exists" "ok 200" "${base}healthz"
mv "$root/data/away" "$root/data/counter.dat"
check "health again" "ok 200" "${base}healthz"
echo "ok: the health check through the proxy"

kill -TERM "$http_pid"
wait "$http_pid" || fail "wickerbell-http stopped with status $?"
for secret in Visitor-Agent 203.0.113.9 127.0.0.1; do
    ! grep '^wickerbell-http:' "$root/logs/http.log" | grep -q "$secret" || fail "the log names the visitor: $secret"
done
echo "ok: stopped cleanly on SIGTERM; nothing about the visitor in its log"
