#!/usr/bin/env bash
# The server recipes of docs/servers.md, taken from the Markdown and run: each block goes into a
# server configuration as Debian's own configuration would hold it, with the install's paths
# (/usr/bin, /usr/share/wickerbell, /etc/Wickerbell.INI, /var/www/html, /run/...) moved into a
# folder of the test's and the server on a free loopback port. Every counter on a page must
# count one per view and every digit image it names must be served.
#
#   doc_recipes.sh SOURCE_DIR BIN_DIR        fails when a server is not installed
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
source "$(dirname "$0")/common.sh" lighttpd /usr/sbin/apache2 nginx fcgiwrap curl spawn-fcgi cgi-fcgi
source "$(dirname "$0")/recipes.sh"
need_built "$bin/wickerbell-fcgi"
need_built "$bin/wickerbell-http"
doc=$source_dir/docs/servers.md

# The recipe NAME of docs/servers.md with the install's paths moved under ROOT.
installed_recipe() {
    local name=$1 root=$2 text
    text=$(recipe "$doc" "$name") || exit 1
    sed -e "s|/usr/share/wickerbell/digits/|$root/www/wickerbell/digits/|g" \
        -e "s|/usr/lib/cgi-bin|$root/www/cgi-bin|g" -e "s|/usr/lib[$]fastcgi|$root/www\$fastcgi|g" \
        -e "s|/var/www/html|$root/www|g" \
        -e "s|/etc/Wickerbell.INI|$root/Wickerbell.INI|g" -e "s|/usr/bin/|$bin/|g" \
        -e "s|unix:/run/fcgiwrap.socket|unix:$root/run/fcgiwrap.sock|g" \
        -e "s|/run/wickerbell/|$root/run/|g" -e "s|/run/lighttpd/|$root/run/|g" \
        -e "s#/run/wickerbell\( \|\$\)#$root/run\1#g" -e "s|/var/log/wickerbell|$root/logs|g" \
        -e "s|/var/lib/wickerbell|$root/data|g" <<<"$text"
}

# A site under ROOT with the settings of the recipe "settings" and the counter "home".
make_site() {
    local root=$1
    write_site "$root" "$bin"
    write_virtual_page "$root"
    write_fcgi_page "$root"
    mkdir -p "$root/run" "$root/www/wickerbell"
    mv "$root/www/digits" "$root/www/wickerbell/digits"
    # The pages name the digits under the recipe's GIFPath.
    installed_recipe settings "$root" > "$root/Wickerbell.INI"
    grep -q '^GIFPath=/wickerbell/digits' "$root/Wickerbell.INI" || fail "the settings recipe changed"
    WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set home 0 >/dev/null
    chmod 666 "$root/data/counter.dat"
    chmod 777 "$root/run"
}

# check_image NAME URL: an SVG count image answered.
check_image() {
    curl -fsS "$2" | grep -q '<svg' || fail "$1: $2 answers no SVG"
    echo "ok: $1 $2 is an SVG"
}

# lighttpd_head ROOT PORT: with the modules Debian's lighttpd.conf loads.
lighttpd_head() {
    lighttpd_conf_head "$1" "$2" lighttpd indexfile access alias redirect
}

# nginx_server ROOT PORT BLOCK: BLOCK's server (or a new one) listening on PORT with ROOT/www.
nginx_conf() {
    local root=$1 port=$2 block=$3
    ln -sf /etc/nginx/fastcgi_params "$root/fastcgi_params"
    {
        nginx_conf_head "$root" 1 64 "$root/logs/nginx-error.log"
        if grep -q '^server {' <<<"$block"; then
            sed "s|^server {|server {\n    listen 127.0.0.1:$port;\n    root $root/www;\n    index index.shtml;|" <<<"$block"
        else
            printf 'server {\n    listen 127.0.0.1:%s;\n    root %s/www;\n    index index.shtml;\n%s\n}\n' \
                "$port" "$root" "$block"
        fi
        echo "}"
    } > "$root/nginx.conf"
}

# lighttpd, SSI exec.
root=$work/lighttpd
port=$(free_port)
make_site "$root"
{ lighttpd_head "$root" "$port"; installed_recipe lighttpd-ssi "$root"; } > "$root/lighttpd.conf"
WICKERBELL_INI="$root/Wickerbell.INI" lighttpd -D -f "$root/lighttpd.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "lighttpd ssi" "http://127.0.0.1:$port/" "http://127.0.0.1:$port"

# Apache httpd, mod_include: exec and include virtual.
root=$work/apache
port=$(free_port)
make_site "$root"
{ apache_conf_head "$root" "$port" prefork alias include cgi env; installed_recipe apache-include "$root"; } \
    > "$root/apache.conf"
# Its own process group: in the foreground Apache signals its whole group when it stops.
setsid /usr/sbin/apache2 -f "$root/apache.conf" -DFOREGROUND &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "apache exec" "http://127.0.0.1:$port/" "http://127.0.0.1:$port"
check_page "apache include virtual" "http://127.0.0.1:$port/virtual.shtml" "http://127.0.0.1:$port"

# nginx, SSI include virtual through fcgiwrap.
root=$work/nginx
port=$(free_port)
make_site "$root"
nginx_conf "$root" "$port" "$(installed_recipe nginx-fcgiwrap "$root")"
fcgiwrap -s "unix:$root/run/fcgiwrap.sock" &
pids+=($!)
for _ in $(seq 50); do [ -S "$root/run/fcgiwrap.sock" ] && break; sleep 0.1; done
# Debian's fcgiwrap.socket lets www-data in; here the workers run as nobody.
chmod 666 "$root/run/fcgiwrap.sock"
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "nginx fcgiwrap" "http://127.0.0.1:$port/virtual.shtml" "http://127.0.0.1:$port"

# wickerbell-fcgi on the socket the unit names, behind nginx and Apache.
root=$work/fcgi
make_site "$root"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-fcgi" --listen "unix:$root/run/fcgi.sock" \
    2>"$root/logs/wickerbell-fcgi.log" &
pids+=($!)
for _ in $(seq 50); do [ -S "$root/run/fcgi.sock" ] && break; sleep 0.1; done
chmod 666 "$root/run/fcgi.sock"  # the socket unit gives www-data 0660; the workers are nobody
port=$(free_port)
nginx_conf "$root" "$port" "$(installed_recipe nginx-fastcgi "$root")"
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "nginx fastcgi_pass" "http://127.0.0.1:$port/fcgi.shtml" "http://127.0.0.1:$port"
check_image "nginx fastcgi_pass" "http://127.0.0.1:$port/counter/home.svg"
mkdir "$root/apache"
port=$(free_port)
{ apache_conf_head "$root/apache" "$port" event alias include proxy proxy_fcgi
  installed_recipe apache-fastcgi "$root"; } > "$root/apache.conf"
sed -i "s|^DocumentRoot .*|DocumentRoot \"$root/www\"|; s|^<Directory \"$root/apache/www\">|<Directory \"$root/www\">|" \
    "$root/apache.conf"
mkdir "$root/apache/logs"
setsid /usr/sbin/apache2 -f "$root/apache.conf" -DFOREGROUND &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "apache proxy_fcgi" "http://127.0.0.1:$port/fcgi.shtml" "http://127.0.0.1:$port"

# lighttpd starting wickerbell-fcgi itself.
root=$work/lighttpd-fcgi
port=$(free_port)
make_site "$root"
{ lighttpd_head "$root" "$port"; installed_recipe lighttpd-fastcgi "$root"; } > "$root/lighttpd.conf"
lighttpd -D -f "$root/lighttpd.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/digits/0a.gif"
check_page "lighttpd mod_fastcgi" "http://127.0.0.1:$port/counter?%2Fd+home" "http://127.0.0.1:$port"

# wickerbell-http behind nginx's proxy_pass.
root=$work/http
port=$(free_port)
http_port=$(free_port)
make_site "$root"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-http" --listen "127.0.0.1:$http_port" \
    --per-address 0 2>"$root/logs/wickerbell-http.log" &
pids+=($!)
nginx_conf "$root" "$port" "$(installed_recipe nginx-proxy "$root" | sed "s|127.0.0.1:8080|127.0.0.1:$http_port|")"
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/wickerbell/healthz"
check_page "nginx proxy_pass" "http://127.0.0.1:$port/wickerbell/?%2Ft+home" "http://127.0.0.1:$port"
check_image "nginx proxy_pass" "http://127.0.0.1:$port/wickerbell/home.svg"

# The README's public badge service: its settings, wickerbell-http behind its nginx limit_req.
root=$work/badges
port=$(free_port)
http_port=$(free_port)
make_site "$root"
recipe "$source_dir/README.md" public-badge-settings >>"$root/Wickerbell.INI"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-http" --listen "127.0.0.1:$http_port" \
    --per-address 0 2>"$root/logs/wickerbell-http.log" &
pids+=($!)
nginx_conf "$root" "$port" \
    "$(recipe "$source_dir/README.md" public-badge-nginx | sed "s|127.0.0.1:8080|127.0.0.1:$http_port|")"
nginx -c "$root/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$port/healthz"
badges=http://127.0.0.1:$port
# status NAME [ADDRESS]: the status of a view of NAME.svg, from ADDRESS (nginx passes it on in
# X-Forwarded-For; from loopback, a trusted proxy, it is believed).
badge_status() {
    curl -s -o /dev/null -w '%{http_code}' -H "X-Forwarded-For: ${2:-192.0.2.1}" "$badges/$1.svg"
}
[ "$(badge_status gh-new)" = 200 ] || fail "public badges: a new badge is not made"
[ "$(badge_status other)" = 404 ] || fail "public badges: a name outside WebCreateNames is made"
for n in 2 3 4 5 6 7 8 9 10; do
    [ "$(badge_status "gh-new-$n")" = 200 ] || fail "public badges: new badge $n"
done
[ "$(badge_status gh-new-11)" = 429 ] || fail "public badges: the 11th from one address is made"
[ "$(badge_status gh-new-12 198.51.100.4)" = 200 ] || fail "public badges: another address is refused"
# nginx's limit: sixty views at once from one client, past its burst, meet 429 from nginx.
codes=$(curl -s -o /dev/null -w '%{http_code}\n' $(printf "$badges/gh-new.svg %.0s" $(seq 60)))
ok=$(grep -c '^200$' <<<"$codes" || true)
[ "$(grep -c '^429$' <<<"$codes" || true)" -gt 0 ] || fail "public badges: nginx's limit_req let sixty through"
stored=$(WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" show gh-new --csv | tail -n 1)
[ "${stored%,*}" = "GH-NEW,$((ok + 1))" ] ||
    fail "public badges: $ok views answered, the counter holds $stored"
echo "ok: the README's public badge service behind nginx's limit_req ($ok of 60 let through)"

# spawn-fcgi as the docs start it (as root, without sudo), the responder as www-data with its
# log lines in the file the recipe names.
[ "$(id -u)" -eq 0 ] || fail "the spawn-fcgi recipe starts the responder as www-data and needs root"
root=$work/spawn
make_site "$root"
rmdir "$root/run"
chmod 755 "$root/logs"
script=$(installed_recipe spawn-fcgi "$root" | sed 's/^sudo //; s/&& sudo /\&\& /g')
WICKERBELL_INI=$root/Wickerbell.INI bash -euo pipefail -c "$script" >/dev/null ||
    fail "the spawn-fcgi recipe failed: $script"
pid=$(pgrep -n -f "^$bin/wickerbell-fcgi") || fail "spawn-fcgi started no responder"
pids+=("$pid")
[ "$(stat -c %U "/proc/$pid")" = www-data ] || fail "the responder runs as $(stat -c %U "/proc/$pid")"
answer=$(env -i REQUEST_METHOD=GET QUERY_STRING=/t+home cgi-fcgi -bind -connect "$root/run/fcgi.sock")
[ "${answer##*$'\n'}" = 1 ] || fail "the responder under spawn-fcgi answered: $answer"
# A settings file that cannot be read, then SIGHUP: the refusal is a log line in the file.
chmod 600 "$root/Wickerbell.INI"
kill -HUP "$pid"
for _ in $(seq 50); do grep -q 'kept the last good settings' "$root/logs/fcgi.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'kept the last good settings' "$root/logs/fcgi.log" ||
    fail "the responder's log line is not in $root/logs/fcgi.log"
echo "ok: spawn-fcgi recipe: the responder as www-data, its log lines in the recipe's file"
