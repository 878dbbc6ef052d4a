#!/usr/bin/env bash
# wickerbell-http watched as an operator watches it: its /metrics checked by promtool, then a real
# Prometheus (its own settings and data folder here, on a free loopback port) scraping it with the
# README's scrape job; N hits later, Prometheus's query API must show the counted hits risen by
# exactly N. The scrape job's target moves to the test's port and its interval to one second.
#
#   metrics.sh SOURCE_DIR BIN_DIR     fails when prometheus or promtool is not installed
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
source "$(dirname "$0")/common.sh" prometheus promtool curl python3
source "$(dirname "$0")/recipes.sh"
need_built "$bin/wickerbell-http"
need_built "$bin/wickerbell-admin"
mkdir -p "$work/logs" "$work/site/data"

ini=$work/site/Wickerbell.INI
printf '[Wickerbell]\nDataPath=%s/site/data\nMetrics=on\n' "$work" > "$ini"
WICKERBELL_INI=$ini "$bin/wickerbell-admin" set home 0 >/dev/null
http_port=$(free_port)
WICKERBELL_INI=$ini "$bin/wickerbell-http" --listen "127.0.0.1:$http_port" \
    2> "$work/logs/wickerbell-http.log" &
pids+=($!)
wait_for "http://127.0.0.1:$http_port/healthz"

curl -fs "http://127.0.0.1:$http_port/metrics" > "$work/metrics.txt" || fail "no /metrics"
promtool check metrics < "$work/metrics.txt" > "$work/logs/promtool.log" 2>&1 ||
    fail "promtool check metrics refuses wickerbell-http's /metrics"
echo "ok: promtool takes wickerbell-http's /metrics"

recipe "$source_dir/README.md" prometheus-scrape |
    sed -e "s/127\.0\.0\.1:8080/127.0.0.1:$http_port/" \
        -e "s/scrape_interval: .*/scrape_interval: 1s/" > "$work/prometheus.yml"
grep -q "127.0.0.1:$http_port" "$work/prometheus.yml" ||
    fail "the README's scrape job names no target 127.0.0.1:8080"
promtool check config "$work/prometheus.yml" > "$work/logs/promtool-config.log" 2>&1 ||
    fail "promtool check config refuses the README's scrape job"
prom_port=$(free_port)
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-data" \
    --web.listen-address="127.0.0.1:$prom_port" > "$work/logs/prometheus.log" 2>&1 &
pids+=($!)
prom=http://127.0.0.1:$prom_port
for _ in $(seq 300); do curl -fs -o /dev/null "$prom/-/ready" && break; sleep 0.1; done
curl -fs -o /dev/null "$prom/-/ready" || fail "Prometheus is not ready after 30 s"

# The value of QUERY's one sample as Prometheus answers it now; "" when it has none yet.
query() {
    curl -fs --get --data-urlencode "query=$1" "$prom/api/v1/query" | python3 -c '
import json, sys
result = json.load(sys.stdin)["data"]["result"]
print(result[0]["value"][1] if len(result) == 1 else "")'
}
# Polls QUERY until its value is VALUE (or, with VALUE "any", has one), for at most 30 s.
await_value() {
    local got=""
    for _ in $(seq 150); do
        got=$(query "$1")
        if [ -n "$got" ] && { [ "$2" = any ] || [ "$got" = "$2" ]; }; then
            echo "$got"
            return 0
        fi
        sleep 0.2
    done
    fail "$1 is \"$got\" after 30 s, not $2"
}

series='wickerbell_hits_counted_total{job="wickerbell"}'
before=$(await_value "$series" any)
[ "$(query 'up{job="wickerbell"}')" = 1 ] || fail "Prometheus has the target as down"
hits=25
for _ in $(seq "$hits"); do
    curl -fs -o /dev/null "http://127.0.0.1:$http_port/?home" || fail "a hit was not answered"
done
await_value "$series" "$((before + hits))" >/dev/null
stored=$(WICKERBELL_INI=$ini "$bin/wickerbell-admin" list | awk '$1 == "HOME" { print $2 }')
[ "$stored" = "$hits" ] || fail "the store holds $stored hits, not $hits"
echo "ok: Prometheus reads the $hits hits sent through its query API, as the store holds them"
