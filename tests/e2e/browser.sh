#!/usr/bin/env bash
# Serves the demo page with lighttpd (the SSI counters, and images from wickerbell.cgi through
# mod_cgi), and its wickerbell-http counter, and checks it in headless
# Chromium (Playwright).
#
#   browser.sh BIN_DIR OUT_DIR    the screenshots land in OUT_DIR/demo.png and OUT_DIR/stats.png;
#                                 fails when Chromium, node or lighttpd is missing
set -euo pipefail
bin=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh" /usr/bin/chromium node npm lighttpd curl
# Chromium aborts its loads when network interfaces come and go: not beside podman (the image
# build here, the container tests by their ctest lock).
source "$here/built_image.sh"
wait_for_image_build

# The test command installs the library (scripts/install-playwright.sh); a test never downloads.
playwright="$out/playwright"
[ -d "$playwright/node_modules/playwright-core" ] ||
    { echo "FAIL: Playwright is not installed: run scripts/install-playwright.sh $playwright"; exit 1; }

root=$work
write_site "$root" "$bin"
port=$(free_port)
write_lighttpd_conf "$root" "$port"
# A counter with some history, so the row has several digits.
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set home 1206 --since 03-01-2024 >/dev/null
add_image_counters "$root" "$bin"
WICKERBELL_INI="$root/Wickerbell.INI" lighttpd -D -f "$root/lighttpd.conf" &
pids+=($!)
if [ -x "$bin/wickerbell-http" ]; then
    http_port=$(free_port)
    add_http_counter "$root" "$http_port"
    WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set "http demo" 17 >/dev/null
    # Its chart, and the stats page (turned on in the settings) with earlier days for each.
    add_history_views "$root" "$http_port" "$bin"
    # The page where a badge appears by naming it.
    add_badge_page "$root" "$http_port"
    # The seeded days of each counter add up to its total, as the chart and the stats page show
    # both (the demo seeds them the same way).
    disagree=$(WICKERBELL_INI="$root/Wickerbell.INI" python3 -c '
import csv, subprocess, sys
def rows(*words):
    out = subprocess.run([sys.argv[1], *words], capture_output=True, text=True, check=True).stdout
    return list(csv.reader(out.splitlines()))[1:]
days = {}
for name, date, views in rows("export", "--history"):
    days[name] = days.get(name, 0) + int(views)
print(" ".join(f"{name}:{hits}/{days.get(name, 0)}" for name, hits, *_ in rows("list", "--csv")
               if int(hits) != days.get(name, 0)))
' "$bin/wickerbell-admin")
    [ -z "$disagree" ] || { echo "FAIL: seeded days that do not add up to the total (total/days): $disagree"; exit 1; }
    WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-http" --listen "127.0.0.1:$http_port" &
    pids+=($!)
    wait_for "http://127.0.0.1:$http_port/healthz"
fi
wait_for "http://127.0.0.1:$port/"

node "$here/browser.cjs" "$playwright" "http://127.0.0.1:$port/" "$bin/wickerbell-admin" \
    "$root/data/counter.dat" "$out/demo.png" "$out/stats.png"
