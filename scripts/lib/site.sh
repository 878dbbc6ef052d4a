# Shell functions that lay out a Wickerbell site and write configurations for the web servers.
# Used by the demo and the end-to-end tests; everything goes under the folder given.

# write_site ROOT BIN_DIR: settings file, data folder, digit images and pages under ROOT.
write_site() {
    local root=$1 bin=$2 images
    images="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/images"
    mkdir -p "$root/www/digits" "$root/www/cgi-bin" "$root/data" "$root/logs"
    cp "$images"/*.gif "$root/www/digits/"
    cp "$bin/wickerbell.cgi" "$root/www/cgi-bin/wickerbell.cgi"
    cat > "$root/Wickerbell.INI" <<INI
[Wickerbell]
DataPath=$root/data
GIFPath=/digits
INI
    # The server may run the counter as an unprivileged user: it reads the settings and the
    # pages; only the owner (the user running this, as the demo's server does) writes the data.
    chmod 755 "$root" "$root/www" "$root/www/digits" "$root/www/cgi-bin" "$root/data"
    chmod 644 "$root/Wickerbell.INI" "$root/www/digits"/*.gif
    cat > "$root/www/index.shtml" <<HTML
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Wickerbell demo</title>
<style>body{font-family:sans-serif;margin:3em;background:#faf7f2;color:#222}
.counter img{vertical-align:middle}</style></head>
<body>
<h1>Wickerbell</h1>
<p>You are visitor</p>
<p class="counter" id="home"><!--#exec cmd="$bin/wickerbell /d home" --></p>
<p>Plain digits, not counted here: <span id="plain"><!--#exec cmd="$bin/wickerbell /i /t home" --></span></p>
<p>This page's own counter: <span class="counter" id="demo"><!--#exec cmd="$bin/wickerbell /t /d demo page" --></span></p>
</body></html>
HTML
}

# A free TCP port on 127.0.0.1.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# lighttpd_conf_head ROOT PORT NAME MODULE...: the start of a lighttpd configuration with mod_MODULE
# each loaded: ROOT/www served on 127.0.0.1:PORT, .shtml as HTML, its pid and error log under ROOT
# named NAME.
lighttpd_conf_head() {
    local root=$1 port=$2 name=$3 modules="" module
    shift 3
    for module in "$@"; do modules+="${modules:+, }\"mod_$module\""; done
    cat <<CONF
server.modules = ($modules)
server.document-root = "$root/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$root/logs/$name-error.log"
server.pid-file = "$root/$name.pid"
index-file.names = ("index.shtml")
mimetype.assign = (".gif" => "image/gif", ".html" => "text/html", ".shtml" => "text/html")
CONF
}

# write_lighttpd_conf ROOT PORT: SSI with exec, the digits as static files, and wickerbell.cgi
# through mod_cgi (its images at /cgi-bin/wickerbell.cgi/NAME.svg, the path as PATH_INFO).
# lighttpd runs exec commands with its own environment: start it with WICKERBELL_INI set; CGI
# programs get it from setenv.
write_lighttpd_conf() {
    local root=$1 port=$2
    {
        lighttpd_conf_head "$root" "$port" lighttpd setenv cgi ssi
        cat <<CONF
setenv.set-environment = ("WICKERBELL_INI" => "$root/Wickerbell.INI")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = (".cgi" => "") }
ssi.extension = (".shtml")
ssi.exec = "enable"
CONF
    } > "$root/lighttpd.conf"
}

# apache_conf_head ROOT PORT MPM MODULE...: the start of an apache.conf as Debian's apache2.conf
# and a2enmod give it: Apache on 127.0.0.1:PORT serving ROOT/www, its pid and log under ROOT,
# with mod_mpm_MPM, authz_core, mime, dir and the MODULEs loaded. Started as root, it serves as
# nobody.
apache_conf_head() {
    local root=$1 port=$2 mpm=$3 modules=/usr/lib/apache2/modules module
    shift 3
    cat <<CONF
ServerRoot "$root"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$root/apache.pid"
ErrorLog "$root/logs/apache-error.log"
Mutex file:$root
CONF
    if [ "$(id -u)" -eq 0 ]; then printf 'User nobody\nGroup nogroup\n'; fi
    for module in "mpm_$mpm" authz_core mime dir "$@"; do
        echo "LoadModule ${module}_module $modules/mod_$module.so"
    done
    cat <<CONF
TypesConfig /etc/mime.types
DocumentRoot "$root/www"
DirectoryIndex index.shtml
<Directory "$root/www">
    Require all granted
</Directory>
CONF
}

# apache_conf ROOT PORT MPM MODULE...: ROOT/apache.conf from apache_conf_head, with server-side
# includes in ROOT/www's .shtml pages (mod_include) and the lines given on standard input.
apache_conf() {
    local root=$1
    {
        apache_conf_head "$@" include
        cat <<CONF
<Directory "$root/www">
    Options +Includes
    AddType text/html .shtml
    AddOutputFilter INCLUDES .shtml
</Directory>
CONF
        cat
    } > "$root/apache.conf"
}

# write_apache_conf ROOT PORT: mod_include with exec, and the CGI entry for #include virtual.
write_apache_conf() {
    local root=$1
    apache_conf "$root" "$2" prefork alias env cgi <<CONF
StartServers 2
SetEnv WICKERBELL_INI "$root/Wickerbell.INI"
ScriptAlias /cgi-bin/ "$root/www/cgi-bin/"
CONF
}

# nginx_conf_head ROOT WORKERS CONNECTIONS ERROR_LOG: the start of an nginx.conf that keeps its
# pid and temporary files under ROOT (made here), up to the inside of the http block; the caller
# writes its upstreams and servers and closes the block.
nginx_conf_head() {
    local root=$1 workers=$2 connections=$3 error_log=$4
    mkdir -p "$root/tmp"
    cat <<CONF
daemon off;
worker_processes $workers;
pid $root/nginx.pid;
error_log $error_log;
events { worker_connections $connections; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path $root/tmp/body;
    fastcgi_temp_path $root/tmp/fastcgi;
    proxy_temp_path $root/tmp/proxy;
    uwsgi_temp_path $root/tmp/uwsgi;
    scgi_temp_path $root/tmp/scgi;
CONF
}

# write_nginx_conf ROOT PORT FCGI_PORT: SSI, with #include virtual through fcgiwrap (started
# separately with -s tcp:127.0.0.1:FCGI_PORT).
write_nginx_conf() {
    local root=$1 port=$2 fcgi_port=$3
    {
        nginx_conf_head "$root" 1 64 "$root/logs/nginx-error.log"
        cat <<CONF
    server {
        listen 127.0.0.1:$port;
        root $root/www;
        index index.shtml;
        location ~ \.shtml\$ { ssi on; }
        location /cgi-bin/ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $root/www\$fastcgi_script_name;
            fastcgi_param WICKERBELL_INI $root/Wickerbell.INI;
            fastcgi_pass 127.0.0.1:$fcgi_port;
        }
    }
}
CONF
    } > "$root/nginx.conf"
}

# write_virtual_page ROOT: a page that includes the CGI entry, for servers without exec.
write_virtual_page() {
    cat > "$1/www/virtual.shtml" <<'HTML'
<!DOCTYPE html>
<html><body><p class="counter" id="home"><!--#include virtual="/cgi-bin/wickerbell.cgi?%2Fd+home" --></p></body></html>
HTML
}

# write_fcgi_page ROOT: a page that includes the counter from wickerbell-fcgi at /counter.
write_fcgi_page() {
    cat > "$1/www/fcgi.shtml" <<'HTML'
<!DOCTYPE html>
<html><body><p class="counter" id="home"><!--#include virtual="/counter?%2Fd+home" --></p></body></html>
HTML
}

# write_nginx_fcgi_conf ROOT PORT FCGI_ADDRESS: SSI pages, and /counter answered by
# wickerbell-fcgi listening at FCGI_ADDRESS (HOST:PORT or unix:PATH).
write_nginx_fcgi_conf() {
    local root=$1 port=$2 fcgi=$3
    {
        nginx_conf_head "$root" 1 256 "$root/logs/nginx-error.log"
        cat <<CONF
    upstream wickerbell { server $fcgi; }
    server {
        listen 127.0.0.1:$port;
        root $root/www;
        index index.shtml;
        location ~ \.shtml\$ { ssi on; }
        location = /counter {
            include /etc/nginx/fastcgi_params;
            fastcgi_pass wickerbell;
        }
    }
}
CONF
    } > "$root/nginx.conf"
}

# write_apache_fcgi_conf ROOT PORT FCGI_PORT: mod_include pages, and /counter passed by
# mod_proxy_fcgi to wickerbell-fcgi on 127.0.0.1:FCGI_PORT.
write_apache_fcgi_conf() {
    apache_conf "$1" "$2" event proxy proxy_fcgi <<CONF
ProxyPass "/counter" "fcgi://127.0.0.1:$3/"
CONF
}

# lighttpd_fcgi_block ROOT BIN_DIR: mod_fastcgi answering /counter with wickerbell-fcgi, which
# lighttpd starts itself (the listening socket on descriptor 0) with WICKERBELL_INI set.
lighttpd_fcgi_block() {
    local root=$1 bin=$2
    cat <<CONF
fastcgi.server = ("/counter" => ((
    "socket" => "$root/wickerbell-fcgi.sock",
    "bin-path" => "$bin/wickerbell-fcgi --threads 4",
    "bin-environment" => ("WICKERBELL_INI" => "$root/Wickerbell.INI"),
    "max-procs" => 1,
    "check-local" => "disable"
)))
CONF
}

# write_lighttpd_fcgi_conf ROOT PORT BIN_DIR: lighttpd with only mod_fastcgi and /counter.
write_lighttpd_fcgi_conf() {
    local root=$1 port=$2 bin=$3
    {
        lighttpd_conf_head "$root" "$port" lighttpd-fcgi fastcgi
        lighttpd_fcgi_block "$root" "$bin"
    } > "$root/lighttpd-fcgi.conf"
}

# add_lighttpd_fcgi ROOT BIN_DIR: to a site from write_site and write_lighttpd_conf, /counter
# answered by wickerbell-fcgi, and a counter on the page shown from it.
add_lighttpd_fcgi() {
    local root=$1 bin=$2
    echo 'server.modules += ("mod_fastcgi")' >> "$root/lighttpd.conf"
    lighttpd_fcgi_block "$root" "$bin" >> "$root/lighttpd.conf"
    sed -i 's|</body>|<p>Counted by the resident wickerbell-fcgi: <iframe id="fcgi" title="counter" src="/counter?%2Fd+%2Ft+fcgi+page" style="border:0;height:1.6em;width:20em;vertical-align:middle"></iframe></p>\n</body>|' \
        "$root/www/index.shtml"
}
# write_nginx_proxy_conf ROOT PORT HTTP_PORT: nginx serving ROOT/www, with wickerbell-http
# (listening on 127.0.0.1:HTTP_PORT) behind /wickerbell/ through proxy_pass.
write_nginx_proxy_conf() {
    local root=$1 port=$2 http_port=$3
    {
        nginx_conf_head "$root" 1 256 "$root/logs/nginx-error.log"
        cat <<CONF
    upstream wickerbell {
        server 127.0.0.1:$http_port;
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$port;
        root $root/www;
        location /wickerbell/ {
            proxy_pass http://wickerbell/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
CONF
    } > "$root/nginx.conf"
}

# add_http_counter ROOT HTTP_PORT: a counter on the demo page answered by wickerbell-http
# itself, as an image from another origin (as a page on another host would show it).
add_http_counter() {
    local root=$1 http_port=$2
    sed -i "s|</body>|<p>Served by wickerbell-http: <img id=\"http\" alt=\"count\" \
src=\"http://127.0.0.1:$http_port/http%20demo.svg\"></p>\n</body>|" "$root/www/index.shtml"
}

# add_history_views ROOT HTTP_PORT BIN_DIR: the "http demo" counter's last 30 days as a chart
# from wickerbell-http (count=0: the page's own image counts the view), links to its stats
# page and its metrics (for Prometheus), which the settings turn on, and earlier days for every counter when no counter has any
# (imported once, so the chart and the page have something to show on a first run). A counter's
# earlier days add up to its total: the chart's "in total" and its bars tell one story.
add_history_views() {
    local root=$1 http_port=$2 bin=$3
    local ini="$root/Wickerbell.INI"
    grep -q '^StatsPage=' "$ini" || echo 'StatsPage=on' >> "$ini"
    grep -q '^Metrics=' "$ini" || echo 'Metrics=on' >> "$ini"
    [ "$(WICKERBELL_INI="$ini" "$bin/wickerbell-admin" export --history | wc -l)" -gt 1 ] ||
        WICKERBELL_INI="$ini" "$bin/wickerbell-admin" list --csv | tail -n +2 | python3 -c '
import csv, datetime, sys
today = datetime.date.today()
rows = [["name", "date", "views"]]
for number, (name, hits, *_) in enumerate(csv.reader(sys.stdin)):
    # A shape of busy and quiet days, a few without views, scaled to the total.
    weights = {back: (number * 5 + back * 7) % 23 if back % 6 else 0 for back in range(1, 30)}
    whole = sum(weights.values())
    views = {back: int(hits) * weight // whole for back, weight in weights.items()}
    views[max(weights, key=weights.get)] += int(hits) - sum(views.values())
    for back in sorted(views):
        if views[back]:
            rows.append([name, (today - datetime.timedelta(days=back)).isoformat(), views[back]])
csv.writer(open(sys.argv[1], "w", newline=""), lineterminator="\n").writerows(rows)
' "$root/days.csv"
    [ -f "$root/days.csv" ] &&
        WICKERBELL_INI="$ini" "$bin/wickerbell-admin" import --history "$root/days.csv" >/dev/null
    rm -f "$root/days.csv"
    sed -i "s|</body>|<p id=\"history\">Its last 30 days, from wickerbell-http: <img id=\"chart\" \
alt=\"views per day\" src=\"http://127.0.0.1:$http_port/http%20demo.chart.svg?days=30\&amp;count=0\"> \
<a id=\"stats\" href=\"http://127.0.0.1:$http_port/stats\">Every counter</a> \
<a id=\"metrics\" href=\"http://127.0.0.1:$http_port/metrics\">Its metrics</a></p>\n</body>|" \
        "$root/www/index.shtml"
}

# add_image_counters ROOT BIN_DIR: the count as images from wickerbell.cgi beside the fragment,
# an SVG in both styles and a GIF, each its own counter (so each view counts each once). The
# web never creates a counter: missing ones are made here, starting where the zero-padding and a
# digit carry show on the first views.
add_image_counters() {
    local root=$1 bin=$2 name start
    for name in "svg demo:41" "badge demo:1206" "gif demo:9998"; do
        start=${name#*:}
        name=${name%%:*}
        WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" show "$name" >/dev/null 2>&1 ||
            WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set "$name" "$start" >/dev/null
    done
    sed -i 's|</body>|<p id="images">Three more counters, as images (SVG digits, SVG badge, GIF): \
<img id="svg" alt="count" src="/cgi-bin/wickerbell.cgi/svg%20demo.svg?digits=4"> \
<img id="badge" alt="count" src="/cgi-bin/wickerbell.cgi/badge%20demo.svg?style=badge\&amp;label=page%20views"> \
<img id="gif" alt="count" src="/cgi-bin/wickerbell.cgi/gif%20demo.gif?digits=4"></p>\n</body>|' \
        "$root/www/index.shtml"
}

# add_badge_page ROOT HTTP_PORT: badges.html, where a badge appears by naming it in the page's
# address (badges.html?name=my-project): wickerbell-http makes the counter "demo-NAME" at its
# first view, as the settings let the web make counters whose names start with "demo-".
add_badge_page() {
    local root=$1 http_port=$2 ini="$1/Wickerbell.INI"
    grep -q '^WebCreate=' "$ini" || printf 'WebCreate=on\nWebCreateNames=demo-*\n' >> "$ini"
    cat > "$root/www/badges.html" <<HTML
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Wickerbell: a badge by its name</title>
<style>body{font-family:sans-serif;margin:3em;background:#faf7f2;color:#222}</style></head>
<body>
<h1>A badge by its name</h1>
<p>Name a badge in this page's address, <code>badges.html?name=my-project</code>: its counter is
made at its first view.</p>
<form><input name="name" placeholder="my-project" maxlength="40"> <button>Show</button></form>
<p id="badge"></p>
<p id="source"></p>
<script>
const name = new URLSearchParams(location.search).get('name');
if (name) {
  const src = 'http://127.0.0.1:$http_port/' + encodeURIComponent('demo-' + name) +
              '.svg?style=flat&label=' + encodeURIComponent(name);
  const img = document.createElement('img');
  img.id = 'new-badge';
  img.alt = 'visitors of ' + name;
  img.src = src;
  document.getElementById('badge').append(img);
  document.getElementById('source').textContent = '<img src="' + src + '">';
}
</script>
</body></html>
HTML
    chmod 644 "$root/www/badges.html"
    sed -i 's|</body>|<p><a id="badges" href="badges.html?name=my-project">A badge made by naming it</a></p>\n</body>|' \
        "$root/www/index.shtml"
}

# stop_started PID...: stops each process this script started, by its pid, and the children it
# forked first (fcgiwrap -c N forks its workers, which would outlive their parent), and returns
# only once every one of them has ended: one still running may still write into the folder the
# caller removes next (redis-server writes its last log lines after SIGTERM).
stop_started() {
    local pid stopping=()
    for pid in "$@"; do
        stopping+=($(pgrep -P "$pid" 2>/dev/null || true) "$pid")
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${stopping[@]}"; do wait_ended "$pid"; done
}

# ended PID: the process is gone, or a zombie (it has ended; only its parent's wait is missing).
ended() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# wait_ended PID: returns once the process has ended. One that has not ended after a minute of
# SIGTERM (stopped, or stuck in a handler) is sent SIGKILL, so a cleanup never hangs the test.
wait_ended() {
    local pid=$1 tick
    for tick in $(seq 1200); do
        ended "$pid" && break
        [ "$tick" = 1200 ] && kill -KILL "$pid" 2>/dev/null
        sleep 0.05
    done
    while ! ended "$pid"; do sleep 0.05; done
    # A child of this shell is reaped here; for any other pid wait says no and that is fine.
    wait "$pid" 2>/dev/null || true
}
