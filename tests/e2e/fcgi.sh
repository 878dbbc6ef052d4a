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
check_page "nginx fastcgi_pass include virtual" "http://127.0.0.1:$port/fcgi.shtml" \
    "http://127.0.0.1:$port"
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
check_page "apache mod_proxy_fcgi include virtual" "http://127.0.0.1:$port/fcgi.shtml" \
    "http://127.0.0.1:$port"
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
check_page "lighttpd mod_fastcgi" "http://127.0.0.1:$port/counter?%2Ft+home" "http://127.0.0.1:$port"
check_answers lighttpd "http://127.0.0.1:$port" "$root"
