#!/usr/bin/env bash
# End to end on real web servers: lighttpd (SSI exec), Apache httpd (mod_include exec, and
# #include virtual through wickerbell.cgi) and nginx (SSI include virtual through fcgiwrap), each
# on a loopback port with a configuration written here. Each page is fetched several times: the
# fragment must be there, the count must rise by exactly one per fetch, and every image it names
# must answer 200 with a GIF.
#
#   servers.sh BIN_DIR        fails when a server is not installed
set -euo pipefail
bin=$(cd "$1" && pwd)
source "$(dirname "$0")/common.sh" lighttpd /usr/sbin/apache2 nginx fcgiwrap curl

# A reset or a new counter asked for through the CGI entry is refused and changes nothing.
check_refusals() {
    local name=$1 base=$2 root=$3 before answer
    before=$(cat "$root/data/counter.dat" | od -An -tx1 | tr -d ' \n')
    # The refusals carry their HTTP status: 403 for a reset, 404 for a counter that is not there.
    answer=$(curl -sS -w ' %{http_code}' "$base/cgi-bin/wickerbell.cgi?%2Fr+home")
    [[ $answer == *"Counters are not reset from the web! 403" ]] || fail "$name: reset not refused: $answer"
    answer=$(curl -sS -w ' %{http_code}' "$base/cgi-bin/wickerbell.cgi?brand+new")
    [[ $answer == *"No such Wickerbell counter! 404" ]] || fail "$name: new counter not refused: $answer"
    [ "$(od -An -tx1 "$root/data/counter.dat" | tr -d ' \n')" = "$before" ] ||
        fail "$name: a refused request changed the data file"
    echo "ok: $name refuses resets and new counters"
}

# lighttpd, SSI exec.
root=$work/lighttpd
port=$(free_port)
write_site "$root" "$bin"
write_lighttpd_conf "$root" "$port"
# lighttpd runs SSI exec commands with its own environment.
WICKERBELL_INI="$root/Wickerbell.INI" lighttpd -D -f "$root/lighttpd.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_page lighttpd "http://127.0.0.1:$port/" "http://127.0.0.1:$port"

# Apache httpd, mod_include exec and #include virtual.
root=$work/apache
port=$(free_port)
write_site "$root" "$bin"
write_virtual_page "$root"
write_apache_conf "$root" "$port"
create_home "$root"
# In the foreground Apache stops its children by signalling its whole process group, and so
# would stop this script and the test runner with them: give it a group of its own.
setsid /usr/sbin/apache2 -f "$root/apache.conf" -DFOREGROUND &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_page "apache exec" "http://127.0.0.1:$port/" "http://127.0.0.1:$port"
check_page "apache include virtual" "http://127.0.0.1:$port/virtual.shtml" "http://127.0.0.1:$port"
check_refusals apache "http://127.0.0.1:$port" "$root"

# nginx, SSI include virtual through fcgiwrap.
root=$work/nginx
port=$(free_port)
fcgi_port=$(free_port)
write_site "$root" "$bin"
write_virtual_page "$root"
write_nginx_conf "$root" "$port" "$fcgi_port"
create_home "$root"
fcgiwrap -s "tcp:127.0.0.1:$fcgi_port" &
pids+=($!)
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/digits/0a.gif"
check_page "nginx include virtual" "http://127.0.0.1:$port/virtual.shtml" "http://127.0.0.1:$port"
check_refusals nginx "http://127.0.0.1:$port" "$root"
