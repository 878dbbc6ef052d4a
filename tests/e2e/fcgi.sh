#!/usr/bin/env bash
# wickerbell-fcgi behind real servers, each on loopback ports with a configuration written here:
# nginx fastcgi_pass with SSI include virtual; Apache httpd mod_proxy_fcgi with mod_include
# (the responder started by spawn-fcgi, on the socket it inherits); lighttpd mod_fastcgi
# starting the responder itself. Each page or answer is fetched several times: the count must
# rise by exactly one per fetch, a HEAD must not count, refusals must come with their status.
#
#   fcgi.sh BIN_DIR        fails when a server or tool is not installed
set -euo pipefail
bin=$(cd "$1" && pwd)
source "$(dirname "$0")/common.sh" lighttpd /usr/sbin/apache2 nginx spawn-fcgi curl
need_built "$bin/wickerbell-fcgi"

# The count in the counter with id="home" (digit images) or a plain-digit answer.
count_of() {
    tr '\n' ' ' | sed 's/.*id="home">//; s/<\/p>.*//; s/.*content="https[^>]*>//' |
        grep -o 'digits/[0-9]a\.gif\|^ *[0-9][0-9]*' | tr -dc '0-9'
}

# check_counting NAME URL: five fetches, each one more than the last.
check_counting() {
    local name=$1 url=$2 previous="" page count
    for fetch in 1 2 3 4 5; do
        page=$(curl -fsS "$url") || fail "$name: fetch $fetch of $url"
        grep -q '<META name="description" content="Wickerbell by Hollowmere">' <<<"$page" ||
            fail "$name: no fragment in $url: $page"
        count=$(count_of <<<"$page")
        [ -n "$count" ] || fail "$name: no count in $url: $page"
        if [ -n "$previous" ] && [ "$count" -ne $((previous + 1)) ]; then
            fail "$name: count went from $previous to $count"
        fi
        previous=$count
    done
    echo "ok: $name $url counted to $count"
}

# check_answers NAME BASE ROOT: statuses of the responder's own answers through the server.
check_answers() {
    local name=$1 base=$2 root=$3 before got
    before=$(od -An -tx1 "$root/data/counter.dat" | tr -d ' \n')
    for pair in "403 %2Fr+home" "404 brand+new" "400 " "414 $(printf 'x%.0s' $(seq 3000))"; do
        got=$(curl -s -o /dev/null -w '%{http_code}' "$base/counter?${pair#* }")
        [ "$got" = "${pair%% *}" ] || fail "$name: ?${pair#* } answered $got, not ${pair%% *}"
    done
    got=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data x "$base/counter?home")
    [ "$got" = 405 ] || fail "$name: POST answered $got"
    got=$(curl -s -I -o /dev/null -w '%{http_code}' "$base/counter?home")
    [ "$got" = 200 ] || fail "$name: HEAD answered $got"
    [ "$(od -An -tx1 "$root/data/counter.dat" | tr -d ' \n')" = "$before" ] ||
        fail "$name: a refused request or a HEAD changed the data file"
    echo "ok: $name answers refusals with 4xx and never counts them or a HEAD"
}

create_home() {
    WICKERBELL_INI="$1/Wickerbell.INI" "$bin/wickerbell" /s home >/dev/null
    chmod 666 "$1/data/counter.dat"
}

# nginx: fastcgi_pass to wickerbell-fcgi on its own TCP port, SSI include virtual.
root=$work/nginx
port=$(free_port)
fcgi_port=$(free_port)
write_site "$root" "$bin"
write_fcgi_page "$root"
write_nginx_fcgi_conf "$root" "$port" "127.0.0.1:$fcgi_port"
create_home "$root"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-fcgi" --listen "127.0.0.1:$fcgi_port" \
    2>>"$root/logs/wickerbell-fcgi.log" &
pids+=($!)
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_counting "nginx fastcgi_pass include virtual" "http://127.0.0.1:$port/fcgi.shtml"
check_answers nginx "http://127.0.0.1:$port" "$root"

# Apache httpd: mod_proxy_fcgi to wickerbell-fcgi started by spawn-fcgi, mod_include.
root=$work/apache
port=$(free_port)
fcgi_port=$(free_port)
write_site "$root" "$bin"
write_fcgi_page "$root"
write_apache_fcgi_conf "$root" "$port" "$fcgi_port"
create_home "$root"
# -n: stay in the foreground, so its pid is the responder's.
WICKERBELL_INI="$root/Wickerbell.INI" spawn-fcgi -n -a 127.0.0.1 -p "$fcgi_port" \
    -- "$bin/wickerbell-fcgi" 2>>"$root/logs/wickerbell-fcgi.log" &
pids+=($!)
setsid /usr/sbin/apache2 -f "$root/apache.conf" -DFOREGROUND &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_counting "apache mod_proxy_fcgi include virtual" "http://127.0.0.1:$port/fcgi.shtml"
check_answers apache "http://127.0.0.1:$port" "$root"

# lighttpd: mod_fastcgi starting wickerbell-fcgi itself.
root=$work/lighttpd
port=$(free_port)
write_site "$root" "$bin"
write_lighttpd_fcgi_conf "$root" "$port" "$bin"
create_home "$root"
lighttpd -D -f "$root/lighttpd-fcgi.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_counting "lighttpd mod_fastcgi" "http://127.0.0.1:$port/counter?%2Ft+home"
check_answers lighttpd "http://127.0.0.1:$port" "$root"
