#!/usr/bin/env bash
# The recipes and sample answers of README.md and docs/ that the other e2e scripts do not run,
# taken from the Markdown and run with the built programs: the settings file and the fragment it
# gives, the usage lines, the systemd lines for the resident programs, the Apache steps on
# Debian's own configuration, the visitor filter's settings and the table's folder made by
# systemd-tmpfiles, the Redis store and the move of a site to Redis and back (on a redis-server
# of the test's own), the visitor table in a Redis of its own (started from docs/visitors.md's
# configuration), and the image tags to paste, each address answered by wickerbell.cgi, or
# wickerbell-fcgi behind nginx, as the README places them. Paths under / move into the test's
# folder, each section saying how.
#
#   readme_recipes.sh SOURCE_DIR BIN_DIR    as root (the test command runs as root); fails when a
#                                           tool is not installed
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
source "$(dirname "$0")/common.sh" redis-server redis-cli nginx python3 systemd-tmpfiles setpriv \
    systemd-socket-activate curl /usr/sbin/apache2 a2enmod
source "$(dirname "$0")/recipes.sh"
need_built "$bin/wickerbell"
need_built "$bin/wickerbell.cgi"
need_built "$bin/wickerbell-admin"
need_built "$bin/wickerbell-fcgi"
need_built "$bin/wickerbell-http"
[ "$(id -u)" -eq 0 ] || { echo "FAIL: readme_recipes.sh runs the counter as www-data and needs root"; exit 1; }
readme=$source_dir/README.md
browser="Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"

# The recipe NAME of FILE with the data folder it names, /var/lib/wickerbell, moved to DIR/data
# and the Redis it names, 10.0.0.5:6379, moved to the test's own.
moved_recipe() {
    local file=$1 name=$2 dir=$3 text
    text=$(recipe "$file" "$name") || exit 1
    sed -e "s|/var/lib/wickerbell|$dir/data|g" -e "s|10\.0\.0\.5:6379|127.0.0.1:${redis_port:-0}|g" \
        <<<"$text"
}

# A site in DIR with the README's settings file.
make_site() {
    local dir=$1
    mkdir -p "$dir/data"
    moved_recipe "$readme" settings-file "$dir" > "$dir/Wickerbell.INI"
}

# --- The settings file, and the fragment `wickerbell /d home` prints with 41 hits stored.
site=$work/site
make_site "$site"
WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" set home 41 --since 07-04-1998 >/dev/null
[ -f "$site/data/counter.dat" ] || fail "DataPath of the settings recipe holds no counter.dat"
# The program writes no line feed after the count: keep its last byte.
printed=$(cd "$work" && WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell" /d home; echo x)
printed=${printed%x}
shown=$(recipe "$readme" run-output | sed 's/^(empty line)$//')
[ "$printed" = "$shown" ] ||
    fail "wickerbell /d home prints"$'\n'"$printed"$'\n'"where the README shows"$'\n'"$shown"
echo "ok: the README's settings file and the fragment it shows"

# --- wickerbell-admin prune as the README runs it: the dry run lists and changes nothing, the run
# names its two files beside the data file and removes the idle counter, and the import lines
# bring it back with its days. The days lie in 1975, idle on any day the test runs; the file
# names the recipe shows are replaced by those the run printed.
site=$work/prune
make_site "$site"
prune_admin() { WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" "$@"; }
prune_lines() { (cd "$site" && env WICKERBELL_INI="$site/Wickerbell.INI" PATH="$bin:$PATH" bash -euo pipefail); }
printf 'idle,3,01-01-1975\nbusy,50,01-01-1975\nno days,1,01-01-1975\n' | prune_admin import - >/dev/null
printf 'idle,1975-01-02,3\nbusy,1975-01-02,50\n' | prune_admin import --history - >/dev/null
moved_recipe "$readme" admin-prune "$site" >"$work/prune.sh"
before=$(prune_admin export)
dry=$(sed -n 1p "$work/prune.sh" | prune_lines) || fail "the README's prune --dry-run failed: $dry"
[[ $dry == *"would remove IDLE (3 hits since 01-01-1975, last view 1975-01-02)"* ]] ||
    fail "the README's prune --dry-run lists"$'\n'"$dry"
[ "$(prune_admin export)" = "$before" ] || fail "the README's prune --dry-run changed the counters"
ran=$(sed -n 2p "$work/prune.sh" | prune_lines) || fail "the README's prune failed: $ran"
counts=$(sed -n 's/^written to \(.*\) and .*/\1/p' <<<"$ran")
days=$(sed -n 's/^written to .* and //p' <<<"$ran")
[ "$(dirname "$counts")" = "$site/data" ] && [ -s "$counts" ] && [ -s "$days" ] ||
    fail "the README's prune wrote no files beside the data file:"$'\n'"$ran"
[ "$(prune_admin export)" = $'name,hits,since\nBUSY,50,01-01-1975\nNO DAYS,1,01-01-1975' ] ||
    fail "the README's prune left"$'\n'"$(prune_admin export)"
sed -n '3,$p' "$work/prune.sh" | sed -e "s|$site/data/pruned-2061-06-15-days.csv|$days|" \
    -e "s|$site/data/pruned-2061-06-15.csv|$counts|" | prune_lines >/dev/null ||
    fail "the README's lines that bring pruned counters back failed"
[ "$(prune_admin export | sort)" = "$(sort <<<"$before")" ] ||
    fail "the README's import did not bring the pruned counter back"
grep -qx 'IDLE,1975-01-02,3' <<<"$(prune_admin export --history)" ||
    fail "the README's import --history did not bring the pruned days back"
echo "ok: the README's prune and the way back"

# --- The usage lines the pages show are the ones the programs print.
words() { tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
usage=$("$bin/wickerbell-fcgi" --help 2>&1 | sed -n 's/^usage: //p')
[ "$usage" = "$(recipe "$readme" fcgi-usage)" ] || fail "wickerbell-fcgi's usage is $usage"
usage=$("$bin/wickerbell-http" --help 2>&1 | sed -n '1,/^ *wickerbell-http --probe/p' | sed '$d; s/^usage: //' | words)
[ "$usage" = "$(recipe "$source_dir/docs/servers.md" http-usage | words)" ] ||
    fail "wickerbell-http's usage is $usage"
# Each command of wickerbell-admin --help is a line of the README's, with what it does after it.
shown=$(recipe "$readme" admin-usage | sed 's/   .*//; s/^wickerbell-admin \[--data FILE | --store URL\] /wickerbell-admin /')
usage=$("$bin/wickerbell-admin" --help | sed -n '/^Commands:/,/^$/{s/^  /wickerbell-admin /p}')
[ "$(words <<<"$usage")" = "$(words <<<"$shown")" ] ||
    fail "wickerbell-admin's commands are"$'\n'"$usage"$'\n'"where the README shows"$'\n'"$shown"
grep -q '^wickerbell-admin \[--data FILE | --store URL\] list' <<<"$(recipe "$readme" admin-usage)" ||
    fail "the README's wickerbell-admin usage lost its options"
"$bin/wickerbell-admin" --help | grep -qF 'Usage: wickerbell-admin [--data FILE | --store URL] COMMAND' ||
    fail "wickerbell-admin's options are not the README's"
echo "ok: the usage lines of wickerbell-fcgi, wickerbell-http and wickerbell-admin"

# --- docs/servers.md's systemd lines. The socket wickerbell-fcgi's unit listens on is the one the
# page names.
servers=$source_dir/docs/servers.md
socket=$(recipe "$servers" fcgi-systemd | sed -n 's/.*# listens on \([^ ]*\).*/\1/p')
grep -qx "ListenStream=$socket" "$source_dir/packaging/wickerbell-fcgi.socket.in" ||
    fail "wickerbell-fcgi.socket does not listen on ${socket:-what docs/servers.md names}"
# The override of wickerbell-http.service is the commented lines `systemctl edit` opens: its
# service runs, on a socket handed over as the unit's would be, with the settings file it names
# (/srv/site moved into the test's folder: the one substitution).
dropin=$(recipe "$servers" http-systemd | sed -n 's/^#   //p' | sed "s|/srv/site|$work/srv|g")
grep -qx '\[Service\]' <<<"$dropin" || fail "the override has no [Service] section"
grep -qx 'ExecStart=' <<<"$dropin" || fail "the override does not clear the unit's ExecStart"
settings=$(sed -n 's/^Environment=WICKERBELL_INI=//p' <<<"$dropin")
read -ra command <<<"$(sed -n 's/^ExecStart=\(.\)/\1/p' <<<"$dropin" | sed "s|^/usr/bin/|$bin/|")"
[ -n "$settings" ] && [ "${#command[@]}" -gt 0 ] || fail "the override names no settings or command"
make_site "$work/srv"
[ "$settings" = "$work/srv/Wickerbell.INI" ] || fail "the override names the settings $settings"
WICKERBELL_INI=$settings "$bin/wickerbell-admin" set home 0 >/dev/null
mkdir -p "$work/logs"
port=$(free_port)
systemd-socket-activate -l "127.0.0.1:$port" -E "WICKERBELL_INI=$settings" "${command[@]}" \
    </dev/null >/dev/null 2>"$work/logs/http-override.log" &
pids+=($!)
wait_for "http://127.0.0.1:$port/healthz"
shown=$(curl -fsS "http://127.0.0.1:$port/?%2Ft+home" | tail -n 1)
[ "$shown" = 1 ] || fail "wickerbell-http as the override runs it shows $shown"
echo "ok: docs/servers.md's systemd socket and wickerbell-http override"

# --- docs/servers.md's Apache steps on Debian, run on a copy of Debian's /etc/apache2 (which
# APACHE_CONFDIR hands to a2enmod and a2enconf) with the system's paths moved into the test's
# folder, in the recipe and the copy alike; "sudo" goes, "sudoedit FILE" writes the recipe
# apache-include there, and the reload is the start of Apache on that copy.
apache=$work/apache
mkdir -p "$apache/www" "$apache/cgi-bin" "$apache/run" "$apache/lock" "$apache/logs" "$apache/data" \
    "$apache/share/wickerbell"
cp -r "$source_dir/images" "$apache/share/wickerbell/digits"
cp -a /etc/apache2 "$apache/conf"
apache_port=$(free_port)
debian_paths() {
    sed -e "s|/etc/apache2|$apache/conf|g" -e "s|/usr/lib/cgi-bin|$apache/cgi-bin|g" \
        -e "s|/var/www/html|$apache/www|g" -e "s|/var/www/|$apache/|g" -e "s|/usr/share/|$apache/share/|g" \
        -e "s|/usr/share>|$apache/share>|g" -e "s|/etc/Wickerbell.INI|$apache/Wickerbell.INI|g" -e "s|/usr/bin/|$bin/|g" \
        -e "s|/var/run/apache2|$apache/run|g" -e "s|/var/lock/apache2|$apache/lock|g" \
        -e "s|/var/log/apache2|$apache/logs|g" -e "s|^Listen 80\$|Listen 127.0.0.1:$apache_port|" \
        -e "s|<VirtualHost \*:80>|<VirtualHost *:$apache_port>|"
}
find "$apache/conf" -type f | while read -r file; do debian_paths <"$file" >"$file.moved"; mv "$file.moved" "$file"; done
printf '[Wickerbell]\nDataPath=%s\nGIFPath=/wickerbell/digits\n' "$apache/data" >"$apache/Wickerbell.INI"
WICKERBELL_INI=$apache/Wickerbell.INI "$bin/wickerbell-admin" set home 0 >/dev/null
chown -R www-data: "$apache/data"
recipe "$servers" apache-include | debian_paths >"$apache/wickerbell.conf"
write_virtual_page "$apache"
recipe "$servers" apache-debian | debian_paths |
    sed -e 's/^sudo //; s/&& sudo /\&\& /' -e "s|^sudoedit \([^ ]*\).*|cp $apache/wickerbell.conf \1|" \
        -e 's/systemctl reload apache2$/true/' >"$apache/steps.sh"
(export APACHE_CONFDIR=$apache/conf && bash -euo pipefail "$apache/steps.sh") >"$apache/logs/steps.log" 2>&1 ||
    fail "docs/servers.md's Apache steps: $(cat "$apache/logs/steps.log")"
(
    export APACHE_CONFDIR=$apache/conf
    source "$apache/conf/envvars"
    exec apache2 -d "$apache/conf" -DFOREGROUND
) 2>"$apache/logs/apache2.err" &
pids+=($!)
wait_for "http://127.0.0.1:$apache_port/virtual.shtml" # the first view
for counted in 2 3; do
    page=$(curl -fsS "http://127.0.0.1:$apache_port/virtual.shtml")
    [[ $page == *'<IMG SRC="/wickerbell/digits/'"${counted}a.gif"* ]] ||
        fail "Apache set up as docs/servers.md says shows"$'\n'"$page"$'\n'"not $counted"
done
[ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$apache_port/wickerbell/digits/2a.gif")" = "200 image/gif" ] ||
    fail "Apache set up as docs/servers.md says serves no digit images"
echo "ok: docs/servers.md's Apache steps on Debian's configuration"

# --- The visitor filter's settings, in the README and in docs/visitors.md.

# view SETTINGS ADDRESS USER_AGENT [FORWARDED_FOR]: one view of VISITS, prints the count shown.
view() {
    local settings=$1 address=$2 agent=$3 forwarded=${4:-}
    env -i WICKERBELL_INI="$settings" REMOTE_ADDR="$address" HTTP_USER_AGENT="$agent" \
        ${forwarded:+HTTP_X_FORWARDED_FOR="$forwarded"} "$bin/wickerbell" /t visits \
        2>>"$work/visitors.err" | tail -n 1 | tr -dc '0-9'
}

# The views, in order, and whether each is counted.
visitor_cases=(
    "198.51.100.9|$browser||1"      # a first view
    "198.51.100.9|$browser||0"      # its reload, within RepeatMinutes
    "203.0.113.7|$browser||0"       # the owner's address
    "2001:db8:1::5|$browser||0"     # the owner's range
    "198.51.100.10|Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)||0"
    "127.0.0.1|$browser|203.0.113.7|0"     # the owner behind a trusted proxy
    "198.51.100.11|$browser|203.0.113.7|1" # an untrusted sender's claim is not believed
    "127.0.0.1|$browser|198.51.100.12|1"   # a visitor behind a trusted proxy
)

# check_visitor_settings WHERE SETTINGS TABLE: every case counts as listed, no key is refused, and
# the data folder and the table folder TABLE hold nothing a visitor sent.
check_visitor_settings() {
    local where=$1 settings=$2 table=$3 sent before after address agent forwarded counted row
    : >"$work/visitors.err"
    before=$(env -i WICKERBELL_INI="$settings" "$bin/wickerbell" /t /i visits | tail -n 1 | tr -dc '0-9')
    for row in "${visitor_cases[@]}"; do
        IFS='|' read -r address agent forwarded counted <<<"$row"
        after=$(view "$settings" "$address" "$agent" "$forwarded")
        [ "$after" = $((before + counted)) ] ||
            fail "$where: a view from $address ($agent, forwarded: ${forwarded:-none}) went from $before to $after"
        before=$after
    done
    [ ! -s "$work/visitors.err" ] || fail "$where: the settings give errors: $(cat "$work/visitors.err")"
    # Nothing the views sent about a visitor is left in a file.
    for sent in 198.51.100.9 198.51.100.11 198.51.100.12 203.0.113.7 Firefox Googlebot; do
        ! grep -rlaF "$sent" "${settings%/*}/data" "$table" || fail "$where: a file holds $sent"
    done
    [ -n "$(ls -A "$table")" ] || fail "$where: no table of recent visitors in $table"
    echo "ok: the visitor settings of $where"
}

# Each file's table of recent visitors in a memory file system of its own, not the shared one.
shm=$(mktemp -d -p /dev/shm wickerbell-recipes.XXXXXX)
trap 'cleanup; rm -rf "$shm"' EXIT

site=$work/visitors-readme
make_site "$site"
{ recipe "$readme" visitor-settings && echo "VisitorTableFolder=$shm/readme"; } >>"$site/Wickerbell.INI"
mkdir "$shm/readme"
check_visitor_settings README.md "$site/Wickerbell.INI" "$shm/readme"

# This block opens the section itself: the data folder goes after it, in the same section.
site=$work/visitors-doc
mkdir -p "$site/data" "$shm/doc"
{
    recipe "$source_dir/docs/visitors.md" visitor-settings
    echo "DataPath=$site/data"
    echo "VisitorTableFolder=$shm/doc"
} >"$site/Wickerbell.INI"
check_visitor_settings docs/visitors.md "$site/Wickerbell.INI" "$shm/doc"

# The table's folder made by systemd-tmpfiles from docs/visitors.md's file, under a root folder of
# the test's in a memory file system (the file's own /run moved there by --root), and the counter
# run as the web server's user, www-data, with it.
root=$shm/root
mkdir -p "$root/etc" "$root/data"
cp /etc/passwd /etc/group "$root/etc/"
recipe "$source_dir/docs/visitors.md" tmpfiles >"$work/tmpfiles.conf"
conf=$(sed -n '1s/^# //p' "$work/tmpfiles.conf")
[[ $conf == /etc/tmpfiles.d/*.conf ]] || fail "the tmpfiles block names no file in /etc/tmpfiles.d: $conf"
mkdir -p "$root${conf%/*}"
cp "$work/tmpfiles.conf" "$root$conf"
systemd-tmpfiles --root="$root" --create "$root$conf" || fail "systemd-tmpfiles refuses $conf"
[ "$(stat -c '%U %G %a' "$root/run/wickerbell")" = "www-data www-data 700" ] ||
    fail "the tmpfiles line makes $(stat -c '%U %G %a' "$root/run/wickerbell")"
chown www-data: "$root/data"
chmod 755 "$shm" "$root"
printf '[Wickerbell]\nDataPath=%s\nRepeatMinutes=30\nVisitorTableFolder=%s\n' "$root/data" \
    "$root/run/wickerbell" >"$root/Wickerbell.INI"
as_web_user() { setpriv --reuid=www-data --regid=www-data --clear-groups "$@"; }
: >"$work/visitors.err"
for counted in 1 1; do
    shown=$(as_web_user env -i WICKERBELL_INI="$root/Wickerbell.INI" REMOTE_ADDR=198.51.100.40 \
        HTTP_USER_AGENT="$browser" "$bin/wickerbell" /t visits 2>>"$work/visitors.err" | tail -n 1)
    [ "$shown" = "$counted" ] || fail "with the tmpfiles folder a view shows $shown, not $counted"
done
[ ! -s "$work/visitors.err" ] || fail "with the tmpfiles folder: $(cat "$work/visitors.err")"
[ -f "$root/run/wickerbell/wickerbell-visitors-$(id -u www-data)" ] || fail "no table in the tmpfiles folder"
echo "ok: docs/visitors.md's tmpfiles folder for the table"

# --- The Redis store: a redis-server of the test's own, with the recipes' password.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass PASSWORD --save '' --appendonly no \
    --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
redis() { redis-cli --no-auth-warning -a PASSWORD -p "$redis_port" "$@"; }
for _ in $(seq 100); do redis ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
redis ping | grep -q PONG || fail "redis-server does not answer on port $redis_port"

# Moving a site to Redis and back, the README's lines in its order, with a hit counted in Redis
# in between; the counts that come back are Redis's.
site=$work/move
make_site "$site"
WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" set home 41 --since 07-04-1998 >/dev/null
WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" set 'about us' 7 --since 01-02-2061 >/dev/null
# Days far from any real today; the hit below adds today's view of HOME on Redis, which folds
# HOME's 1999-01-15 into its month there.
printf 'name,date,views\nHOME,1998-07,40\nHOME,1999-01-15,2\nABOUT US,2061-01-16,7\n' |
    WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" import --history - >/dev/null
moved_recipe "$readme" move-to-redis "$site" >"$work/move.sh"
grep -q '^# now set Store= in the settings file' "$work/move.sh" || fail "the move recipe changed its steps"
run_lines() { (cd "$site" && env WICKERBELL_INI="$site/Wickerbell.INI" PATH="$bin:$PATH" bash -euo pipefail); }
sed '/^# now set Store=/,$d' "$work/move.sh" | run_lines || fail "the move to Redis failed"
[ "$(redis hget 'wickerbell:c:ABOUT US' hits)" = 7 ] || fail "the move put no counts in Redis"
[ "$(redis hget 'wickerbell:h:ABOUT US' 2061-01-16)" = 7 ] || fail "the move put no days in Redis"
moved_recipe "$readme" redis-store "$site" >"$site/Wickerbell.INI"
answer=$(WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell" /t /d home)
[[ $answer == *"42 since 07-04-1998" ]] || fail "the Redis store shows $answer"
[ "$(redis hget wickerbell:c:HOME hits)" = 42 ] || fail "the hit did not go to Redis"
sed '1,/^# now set Store=/d' "$work/move.sh" | run_lines || fail "the move back failed"
expected=$'name,hits,since\nHOME,42,07-04-1998\nABOUT US,7,01-02-2061'
back=$("$bin/wickerbell-admin" --data "$site/data/counter.dat" export)
[ "$back" = "$expected" ] || fail "counter.dat after the move back holds"$'\n'"$back"
# The days came back, with today's view of HOME counted on Redis, and the day folded there is in
# its month once (not also as the day counter.dat still kept from before the move).
days=$("$bin/wickerbell-admin" --data "$site/data/counter.dat" export --history)
today=$(date +%Y-%m-%d)
grep -qx "HOME,$today,1" <<<"$days" || grep -qx "HOME,$(date -d yesterday +%Y-%m-%d),1" <<<"$days" ||
    fail "the move back lost the view counted on Redis:"$'\n'"$days"
for row in 'HOME,1998-07,40' 'HOME,1999-01,2' 'ABOUT US,2061-01-16,7'; do
    grep -qxF "$row" <<<"$days" || fail "the move back lost $row:"$'\n'"$days"
done
[ "$(wc -l <<<"$days")" = 5 ] || fail "the move back holds more days than it moved:"$'\n'"$days"
echo "ok: the README's move to Redis and back, and its Store= settings"

# docs/servers.md's settings for several servers: the keys the page describes, in Redis.
site=$work/servers
mkdir -p "$site"
moved_recipe "$source_dir/docs/servers.md" redis-settings "$site" >"$site/Wickerbell.INI"
answer=$(WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell" /t front page 2>&1)
[[ $answer == *1 ]] || fail "docs/servers.md's Redis settings answer $answer"
[ "$(redis type 'wickerbell:c:FRONT PAGE')" = hash ] || fail "no hash wickerbell:c:NAME"
[ "$(redis zscore wickerbell:order 'FRONT PAGE')" != "" ] || fail "the counter is not in wickerbell:order"
[ "$(redis type wickerbell:seq)" = string ] || fail "no wickerbell:seq"
echo "ok: docs/servers.md's Redis settings"

# --- docs/visitors.md: the table of recent visitors in a second Redis that keeps nothing on disk,
# started from the page's configuration with its port moved to a free one and a password added.
visitor_port=$(free_port)
mkdir -p "$work/logs" "$work/visitor-redis"
recipe "$source_dir/docs/visitors.md" visitor-redis-conf | sed "s/^port 6380\$/port $visitor_port/" \
    >"$work/redis-visitors.conf"
grep -qx "port $visitor_port" "$work/redis-visitors.conf" || fail "the visitor Redis configuration has no port 6380"
redis-server "$work/redis-visitors.conf" --bind 127.0.0.1 --requirepass PASSWORD2 \
    --dir "$work/visitor-redis" --logfile "$work/logs/redis-visitors.log" 2>"$work/logs/redis-visitors.err" &
pids+=($!)
visitor_redis() { redis-cli --no-auth-warning -a PASSWORD2 -p "$visitor_port" "$@"; }
for _ in $(seq 100); do visitor_redis ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
visitor_redis ping | grep -q PONG || fail "redis-server does not start from docs/visitors.md's configuration"
[ "$(visitor_redis config get save | sed -n 2p)" = "" ] || fail "the visitor Redis saves snapshots"
[ "$(visitor_redis config get appendonly | sed -n 2p)" = no ] || fail "the visitor Redis keeps an AOF"

site=$work/visitor-store
mkdir -p "$site"
{
    moved_recipe "$source_dir/docs/visitors.md" visitor-store "$site" |
        sed "s|10\.0\.0\.5:6380|127.0.0.1:$visitor_port|g"
    echo "RepeatMinutes=30"
} >"$site/Wickerbell.INI"
: >"$work/visitors.err"
[ "$(view "$site/Wickerbell.INI" 198.51.100.30 "$browser")" = 1 ] || fail "VisitorStore: a first view not counted"
[ "$(view "$site/Wickerbell.INI" 198.51.100.30 "$browser")" = 1 ] || fail "VisitorStore: a reload counted"
[ ! -s "$work/visitors.err" ] || fail "VisitorStore: the settings give errors: $(cat "$work/visitors.err")"
[ "$(redis hget wickerbell:c:VISITS hits)" = 1 ] || fail "VisitorStore: the count is not in the Store= Redis"
[ -n "$(visitor_redis --scan --pattern 'wickerbell:v:*')" ] || fail "VisitorStore: no mark in the visitor Redis"
[ -z "$(redis --scan --pattern 'wickerbell:v*')" ] || fail "VisitorStore: the counts' Redis holds visitor marks"
echo "ok: docs/visitors.md's VisitorStore= and its Redis configuration"

# --- The image tags to paste: wickerbell.cgi under /cgi-bin/, and under /count/ wickerbell-fcgi
# behind nginx with the location the README gives (its socket moved into the test's folder).
site=$work/images
make_site "$site"
WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-admin" set mypage 0 >/dev/null
WICKERBELL_INI=$site/Wickerbell.INI "$bin/wickerbell-fcgi" --listen "unix:$work/fcgi.sock" \
    2>"$work/logs/fcgi.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/fcgi.sock" ] && break; sleep 0.1; done
[ -S "$work/fcgi.sock" ] || fail "wickerbell-fcgi made no socket"
chmod 666 "$work/fcgi.sock" # nginx's workers run as another user
location=$(tr '\n' ' ' <"$readme" | grep -o 'location /count/ {[^`]*}' |
    sed "s|unix:/run/wickerbell/fcgi.sock|unix:$work/fcgi.sock|")
[[ $location == *"unix:$work/fcgi.sock"* ]] || fail "the README gives no /count/ location: $location"
nginx_port=$(free_port)
mkdir -p "$work/nginx"
ln -s /etc/nginx/fastcgi_params "$work/nginx/fastcgi_params"
{
    nginx_conf_head "$work/nginx" 1 64 "$work/logs/nginx-error.log"
    printf '    server {\n        listen 127.0.0.1:%s;\n        %s\n    }\n}\n' "$nginx_port" "$location"
} >"$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/count/mypage.json?count=0"

# answer_of URL: the answer (headers, a blank line, the body) at URL, from the program the README
# puts there.
answer_of() {
    local path=${1#https://counter.example.org} query=""
    if [[ $path == *"?"* ]]; then
        query=${path#*\?}
        path=${path%%\?*}
    fi
    case $path in
        /cgi-bin/wickerbell.cgi/*)
            env -i WICKERBELL_INI="$site/Wickerbell.INI" REQUEST_METHOD=GET QUERY_STRING="$query" \
                SCRIPT_NAME=/cgi-bin/wickerbell.cgi PATH_INFO="${path#/cgi-bin/wickerbell.cgi}" \
                "$bin/wickerbell.cgi" ;;
        /count/*) curl -sS -D - "http://127.0.0.1:$nginx_port$path${query:+?$query}" | sed '1{/^HTTP\/1.1 200/d}' ;;
        *) fail "the README names no program for $1" ;;
    esac
}

hits=0 # the views counted so far

# shown_title URL HITS: the text an SVG at URL shows with HITS views (below 1,000, where every
# format= writes the plain number): the digits padded to digits=, or a badge's "label: count".
shown_title() {
    python3 -c '
import sys, urllib.parse as u
q = u.parse_qs(u.urlsplit(sys.argv[1]).query)
count, form = sys.argv[2], q.get("format", ["plain"])[0]
assert int(count) < 1000
if "digits" in q and form == "plain":
    count = count.zfill(int(q["digits"][0]))
style = q.get("style", ["digits"])[0]
print(count if style == "digits" else q.get("label", ["visitors"])[0] + ": " + count)' "$1" "$2"
}
# check_tags NAME: every address in the block answers its kind of image (or the JSON) with the
# count and label it asks for; each counts one view but count=0.
check_tags() {
    local name=$1 url head body kind title
    local urls
    urls=$(recipe "$readme" "$name" | grep -o 'https://counter\.example\.org[^"]*' | sed 's/&amp;/\&/g')
    [ -n "$urls" ] || fail "$name holds no address"
    while read -r url; do
        answer_of "$url" >"$work/answer"
        head=$(tr -d '\r' <"$work/answer" | sed '/^$/q')
        # A GIF holds NUL bytes, which a shell variable cannot: its text is enough to check.
        body=$(sed '1,/^\r*$/d' "$work/answer" | tr -d '\0'; echo x)
        # An answer but 200: a CGI Status: line, or nginx's status line (which 200 loses).
        [[ $head != *Status:* && $head != HTTP/* ]] || fail "$name: $url answers ${head}"
        case ${url%%\?*} in
            *.svg) kind=image/svg+xml; [[ $body == *"<svg"* ]] || fail "$name: $url is no SVG" ;;
            *.gif) kind=image/gif; [[ $body == GIF8* ]] || fail "$name: $url is no GIF" ;;
            *.json) kind=application/json ;;
            *) fail "$name: $url names no image" ;;
        esac
        grep -qx "Content-Type: $kind.*" <<<"$head" || fail "$name: $url is not $kind: $head"
        [[ $url == *count=0* ]] || hits=$((hits + 1))
        if [[ $kind == image/svg+xml ]]; then
            title=$(shown_title "$url" "$hits")
            [[ $body == *"<title>$title<"* ]] || fail "$name: the image of $url does not read $title"
        fi
        if [[ $kind == application/json ]]; then
            python3 -c '
import json, re, sys
c = json.loads(sys.argv[1].rstrip("x"))
assert c["hits"] == int(sys.argv[2]), c
assert re.fullmatch(r"\d\d-\d\d-\d{4}", c["since"]), c' "$body" "$hits" ||
                fail "$name: $url answers $body where $hits views were counted"
        fi
    done <<<"$urls"
    echo "ok: the $name tags, $hits views counted"
}
check_tags image-embed
check_tags looks-examples
shown=$(answer_of "https://counter.example.org/count/mypage.json?count=0" | tr -d '\r')
[[ $shown == *"\"hits\":$hits,"* ]] || fail "after the tags mypage shows $shown, not $hits"
echo "ok: README recipes"
