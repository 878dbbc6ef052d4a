#!/usr/bin/env bash
# The demo: installs what is missing, builds, and serves a page with several counters (digit
# images, plain digits, "since", and the count as SVG and GIF images) from lighttpd on 127.0.0.1 until Ctrl-C, one of them answered by
# the resident wickerbell-fcgi through mod_fastcgi, and one counter straight from wickerbell-http
# with the chart of its last 30 days and a link to the stats page of every counter.
# Its settings, data, pages and logs all live in build/demo.
#
#   scripts/demo.sh            DEMO_PORT=8080 and DEMO_HTTP_PORT=8081 by default
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/site.sh
source scripts/lib/gallery.sh

scripts/install-deps.sh lighttpd curl libfcgi-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell wickerbell-cgi wickerbell-admin \
    wickerbell-fcgi wickerbell-http

demo="$PWD/build/demo"
port=${DEMO_PORT:-8080}
http_port=${DEMO_HTTP_PORT:-$((port + 1))}
mkdir -p "$demo"
# Keep the demo's counts from one run to the next; lay out everything else afresh.
[ -f "$demo/data/counter.dat" ] && cp "$demo/data/counter.dat" "$demo/counter.dat.keep"
write_site "$demo" "$PWD/build"
[ -f "$demo/counter.dat.keep" ] && mv "$demo/counter.dat.keep" "$demo/data/counter.dat"
write_lighttpd_conf "$demo" "$port"
# One counter answered by the resident responder (lighttpd starts it), beside the SSI ones; the
# web makes only "demo-" counters, so it is made here with 0 hits when missing.
add_lighttpd_fcgi "$demo" "$PWD/build"
WICKERBELL_INI="$demo/Wickerbell.INI" build/wickerbell /s /i fcgi page >/dev/null
add_http_counter "$demo" "$http_port"
# The count as SVG (both styles) and GIF images from wickerbell.cgi, beside the fragment.
add_image_counters "$demo" "$PWD/build"
# Every look side by side, each image from wickerbell-http.
write_gallery "$demo" "$http_port" "$PWD/build"
sed -i 's|</body>|<p><a id="gallery" href="gallery.html">Every look side by side</a></p>\n</body>|' \
    "$demo/www/index.shtml"
# The web makes only "demo-" counters (the badge page): this one the owner makes, once (with some views, which the earlier
# days of its chart then add up to).
WICKERBELL_INI="$demo/Wickerbell.INI" build/wickerbell-admin show "http demo" >/dev/null 2>&1 ||
    WICKERBELL_INI="$demo/Wickerbell.INI" build/wickerbell-admin set "http demo" 240 >/dev/null
# Its chart on the page, and the stats page of every counter from wickerbell-http.
add_history_views "$demo" "$http_port" "$PWD/build"
# A page where a new badge appears by naming it in the page's address.
add_badge_page "$demo" "$http_port"

WICKERBELL_INI="$demo/Wickerbell.INI" lighttpd -D -f "$demo/lighttpd.conf" &
server=$!
WICKERBELL_INI="$demo/Wickerbell.INI" build/wickerbell-http --listen "127.0.0.1:$http_port" \
    2>"$demo/logs/http.log" &
http=$!
stop() {
    kill "$server" "$http" 2>/dev/null || true
    wait "$server" "$http" 2>/dev/null || true
    echo
    echo "Stopped. The counts stay in $demo/data/counter.dat"
}
trap stop EXIT
trap 'exit 0' INT TERM

for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/digits/0a.gif" && break; sleep 0.1; done
kill -0 "$server" 2>/dev/null || { echo "lighttpd did not start; see $demo/logs"; exit 1; }
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$http_port/healthz" && break; sleep 0.1; done
kill -0 "$http" 2>/dev/null || { echo "wickerbell-http did not start; see $demo/logs/http.log"; exit 1; }
echo
echo "Wickerbell demo: http://127.0.0.1:$port/"
echo "wickerbell-http: http://127.0.0.1:$http_port/?/t+http+demo  (as an image: /http%20demo.svg)"
echo "Looks gallery: http://127.0.0.1:$port/gallery.html"
echo "Its chart: http://127.0.0.1:$http_port/http%20demo.chart.svg?days=30"
echo "Every counter: http://127.0.0.1:$http_port/stats"
echo "Its metrics (Prometheus): http://127.0.0.1:$http_port/metrics"
echo "A badge by its name: http://127.0.0.1:$port/badges.html?name=my-project"
echo "Settings: $demo/Wickerbell.INI   Data: $demo/data/counter.dat"
echo "See the counters: WICKERBELL_INI=$demo/Wickerbell.INI build/wickerbell-admin list"
echo "Press Ctrl-C to stop."
wait "$server"
