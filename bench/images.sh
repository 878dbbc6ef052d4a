#!/usr/bin/env bash
# The count as an image or JSON against the fragment, per request, behind one nginx in one run,
# wrk with 32 connections: wickerbell-fcgi's SVG, GIF and JSON answers at /img/NAME.EXT (nginx's
# stock fastcgi_params and nothing else, so the name comes from SCRIPT_NAME) against its fragment
# at /counter; wickerbell.cgi's SVG at /cgi-bin/wickerbell.cgi/home.svg (PATH_INFO, through
# fcgiwrap) against its fragment. The answers take turns, BENCH_ROUNDS rounds, and each keeps its
# best rate, so a burst of load from the machine's other users hits them alike. Every request
# counts a hit; "lost" must be 0 or less as in bench/fcgi.sh. The looks (badge styles with
# colours and formats, digit themes as SVG and GIF) are timed in the same rounds, against the
# plain SVG and, for the GIFs, the fragment. Then the web module's own cost per
# answer in process (bench/image_bench.cpp). Results in OUT_DIR/images.txt.
#
#   bench/images.sh [OUT_DIR]   BENCH_SECONDS=5 per run, BENCH_ROUNDS=3, BENCH_THREADS=4
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-4}
build=${BENCH_BUILD:-build}

scripts/install-deps.sh nginx fcgiwrap wrk libfcgi-dev curl
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target wickerbell-cgi wickerbell-fcgi wickerbell-admin \
    image_bench >/dev/null
source tests/e2e/common.sh nginx fcgiwrap wrk curl
bin=$(cd "$build" && pwd)

write_site "$work/site" "$bin"
WICKERBELL_INI="$work/site/Wickerbell.INI" "$bin/wickerbell-admin" set home 41 >/dev/null
data=$work/site/data/counter.dat
chmod 666 "$data"

umask 000  # nginx's workers run as www-data: the sockets must be open to them
WICKERBELL_INI="$work/site/Wickerbell.INI" "$bin/wickerbell-fcgi" \
    --listen "unix:$work/fcgi.sock" --threads "$threads" 2>>"$work/site/logs/fcgi.log" &
pids+=($!)
fcgiwrap -c "$threads" -s "unix:$work/fcgiwrap.sock" &
pids+=($!)

www=$work/site/www
port=$(free_port)
{
    nginx_conf_head "$work" 2 1024 "$work/nginx-error.log"
    cat <<CONF
    upstream responder { server unix:$work/fcgi.sock; }
    server {
        listen 127.0.0.1:$port;
        root $www;
        location = /counter { include /etc/nginx/fastcgi_params; fastcgi_pass responder; }
        location /img/ { include /etc/nginx/fastcgi_params; fastcgi_pass responder; }
        location /cgi-bin/ {
            fastcgi_split_path_info ^(/cgi-bin/wickerbell\.cgi)(/.*)\$;
            include /etc/nginx/fastcgi_params;
            fastcgi_param PATH_INFO \$fastcgi_path_info;
            fastcgi_param SCRIPT_FILENAME $www\$fastcgi_script_name;
            fastcgi_param WICKERBELL_INI $work/site/Wickerbell.INI;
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
# Each answer is what it claims before it is timed.
curl -fs "$base/img/home.svg" | grep -q '^<svg ' || { echo "no SVG from wickerbell-fcgi"; exit 1; }
curl -fs "$base/img/home.gif" | head -c 6 | grep -q GIF87a || { echo "no GIF"; exit 1; }
curl -fs "$base/img/home.json" | grep -q '"name":"HOME"' || { echo "no JSON"; exit 1; }
curl -fs "$base/cgi-bin/wickerbell.cgi/home.svg" | grep -q '^<svg ' ||
    { echo "no SVG from wickerbell.cgi"; exit 1; }

hits() { "$bin/wickerbell-admin" --data "$data" show home --csv | tail -n 1 | cut -d, -f2; }

# run URL: one wrk run; prints "rate lost".
run() {
    local before after report requests errors
    before=$(hits)
    report=$(wrk -t 2 -c 32 -d "${seconds}s" "$1")
    after=$(hits)
    requests=$(grep -o '[0-9]* requests in' <<<"$report" | cut -d' ' -f1)
    errors=$(grep -o 'Non-2xx or 3xx responses: [0-9]*' <<<"$report" | grep -o '[0-9]*$' || echo 0)
    echo "$(grep 'Requests/sec' <<<"$report" | awk '{print $2}') $((requests - errors - (after - before)))"
}

labels=(fcgi-fragment fcgi-svg fcgi-gif fcgi-json cgi-fragment cgi-svg)
urls=("$base/counter?/t+home" "$base/img/home.svg" "$base/img/home.gif" "$base/img/home.json"
      "$base/cgi-bin/wickerbell.cgi?/t+home" "$base/cgi-bin/wickerbell.cgi/home.svg")
# The looks, each against the plain SVG (SVG) or the fragment (GIF): the richest badge styles
# with every badge option, and the themes with a dark switch or a palette of their own.
look_labels=(look-flat look-plastic look-for-the-badge look-lcd look-gif-green look-gif-lcd)
look_queries=("style=flat&color=informational&labelColor=333&format=comma&label=page+views"
              "style=plastic&color=%23e05d44&format=short&darkmode=1"
              "style=for-the-badge&label=page+views&format=short"
              "theme=lcd" "theme=green" "theme=lcd&darkmode=1")
for i in "${!look_labels[@]}"; do
    ext=svg
    [[ ${look_labels[$i]} == look-gif-* ]] && ext=gif
    labels+=("${look_labels[$i]}")
    urls+=("$base/img/home.$ext?${look_queries[$i]}")
    curl -fs -o /dev/null "${urls[-1]}" || { echo "no answer for ${look_labels[$i]}"; exit 1; }
done
declare -A best lost
for _ in $(seq "$rounds"); do
    for i in "${!labels[@]}"; do
        read -r rate missing < <(run "${urls[$i]}")
        label=${labels[$i]}
        lost[$label]=$(( ${lost[$label]:-0} + missing ))
        if [ -z "${best[$label]:-}" ] || awk -v a="$rate" -v b="${best[$label]}" 'BEGIN{exit !(a>b)}'; then
            best[$label]=$rate
        fi
    done
done

# Cost per request is 1 / rate, so a cost ratio is the fragment's rate over the answer's.
ratio() { awk -v f="${best[$1]}" -v a="${best[$2]}" 'BEGIN{printf "%.2f", f / a}'; }
{
    echo "wrk -t 2 -c 32 -d ${seconds}s, best of $rounds rounds; responder with $threads threads; $(nproc) cores"
    for label in "${labels[@]}"; do
        printf '%-14s %10s req/s  lost %s\n' "$label" "${best[$label]}" "${lost[$label]}"
    done
    echo "fcgi SVG  / fragment cost: $(ratio fcgi-fragment fcgi-svg) (target <= 1.1)"
    echo "fcgi GIF  / fragment cost: $(ratio fcgi-fragment fcgi-gif) (target <= 1.5)"
    echo "fcgi JSON / fragment cost: $(ratio fcgi-fragment fcgi-json) (target <= 1.1)"
    echo "cgi  SVG  / fragment cost: $(ratio cgi-fragment cgi-svg)"
    for label in "${look_labels[@]}"; do
        case $label in
            look-gif-*) echo "$label / fragment cost: $(ratio fcgi-fragment "$label") (target <= 1.5)" ;;
            *) echo "$label / plain SVG cost: $(ratio fcgi-svg "$label") (target <= 1.1)" ;;
        esac
    done
    # The web module alone, without nginx and FastCGI around it.
    mkdir -p "$work/inprocess"
    "$bin/image_bench" "$work/inprocess"
} | tee "$out/images.txt"
python3 bench/figures.py images "$out/images.txt"
