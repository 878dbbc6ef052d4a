#!/usr/bin/env bash
# The demo: installs what is missing, builds, and serves a page with several counters (digit
# images, plain digits, "since") from lighttpd on 127.0.0.1 until Ctrl-C, one of them answered by
# the resident wickerbell-fcgi through mod_fastcgi. Its settings, data,
# pages and logs all live in build/demo.
#
#   scripts/demo.sh            DEMO_PORT=8080 by default
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/site.sh

scripts/install-deps.sh lighttpd curl libfcgi-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell wickerbell-cgi wickerbell-admin wickerbell-fcgi

demo="$PWD/build/demo"
port=${DEMO_PORT:-8080}
mkdir -p "$demo"
# Keep the demo's counts from one run to the next; lay out everything else afresh.
[ -f "$demo/data/counter.dat" ] && cp "$demo/data/counter.dat" "$demo/counter.dat.keep"
write_site "$demo" "$PWD/build"
[ -f "$demo/counter.dat.keep" ] && mv "$demo/counter.dat.keep" "$demo/data/counter.dat"
write_lighttpd_conf "$demo" "$port"
# One counter answered by the resident responder (lighttpd starts it), beside the SSI ones; the
# web may not create a counter, so it is made here with 0 hits when missing.
add_lighttpd_fcgi "$demo" "$PWD/build"
WICKERBELL_INI="$demo/Wickerbell.INI" build/wickerbell /s /i fcgi page >/dev/null

WICKERBELL_INI="$demo/Wickerbell.INI" lighttpd -D -f "$demo/lighttpd.conf" &
server=$!
stop() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    echo
    echo "Stopped. The counts stay in $demo/data/counter.dat"
}
trap stop EXIT
trap 'exit 0' INT TERM

for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/digits/0a.gif" && break; sleep 0.1; done
kill -0 "$server" 2>/dev/null || { echo "lighttpd did not start; see $demo/logs"; exit 1; }
echo
echo "Wickerbell demo: http://127.0.0.1:$port/"
echo "Settings: $demo/Wickerbell.INI   Data: $demo/data/counter.dat"
echo "See the counters: WICKERBELL_INI=$demo/Wickerbell.INI build/wickerbell-admin list"
echo "Press Ctrl-C to stop."
wait "$server"
