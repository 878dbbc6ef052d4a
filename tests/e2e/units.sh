#!/usr/bin/env bash
# The installed units count in a Redis reached over TCP, as the docs recommend for several web
# servers. Where systemd is not PID 1 (containers, CI sandboxes) no unit can be started, so each
# service's ExecStart runs under the same limits made by hand: its User and Group, no new
# privileges, an empty capability bounding set, a read-only system (ProtectSystem=strict) but for
# ReadWritePaths, a private /tmp, its UMask, a network namespace of its own where the unit asks
# for PrivateNetwork=yes, and the socket handed over the way systemd hands it
# (systemd-socket-activate). RestrictAddressFamilies and the system call filter need seccomp,
# which no command here sets: the test reads them instead and fails when a family that TCP
# needs is not allowed.
#
#   units.sh BUILD_DIR        as root (the test command runs as root); fails when a tool is missing
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/tools.sh"
source "$(dirname "$0")/../../scripts/lib/site.sh"
need_tools systemd-socket-activate setpriv unshare redis-server redis-cli cgi-fcgi curl
need_built "$build/wickerbell-http"
need_built "$build/wickerbell-fcgi"
[ "$(id -u)" -eq 0 ] || { echo "FAIL: units.sh runs the services as www-data and needs root"; exit 1; }
getent passwd www-data >/dev/null || { echo "FAIL: no user www-data"; exit 1; }

# Not under /tmp, where the build may be too: the services get a private /tmp. The programs are
# copied beside the site, which www-data can reach.
work=$(mktemp -d /var/tmp/wickerbell-units.XXXXXX)
chmod 755 "$work"
mkdir "$work/bin"
cp "$build/wickerbell-http" "$build/wickerbell-fcgi" "$work/bin/"
pids=()
cleanup() {
    stop_started "${pids[@]}"
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do [ -s "$log" ] && { echo "== $log"; tail -n 20 "$log"; }; done
    exit 1
}

DESTDIR=$work/root cmake --install "$build" >/dev/null
units=$(dirname "$(find "$work/root" -path '*/lib/systemd/system/wickerbell-http.service')")
chmod 755 "$work"

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
printf '[Wickerbell]\nStore=redis://127.0.0.1:%s/0\nStoreTimeoutMs=1000\n' "$redis_port" > "$work/site.INI"
chmod 644 "$work/site.INI"
redis-cli -p "$redis_port" hset wickerbell:c:HOME hits 41 date 07-04-1998 >/dev/null
redis-cli -p "$redis_port" zadd wickerbell:order 1 HOME >/dev/null
redis-cli -p "$redis_port" set wickerbell:seq 1 >/dev/null

# The value of KEY in UNIT's [Service] section (the last one given), or "".
setting() { sed -n '/^\[Service\]/,/^\[/p' "$units/$1" | sed -n "s/^$2=//p" | tail -n 1; }

# Fails when UNIT's RestrictAddressFamilies leaves out a family that Store= needs.
check_families() {
    local unit=$1 families family
    families=" $(setting "$unit" RestrictAddressFamilies) "
    [ "$families" != "  " ] || return 0
    for family in AF_UNIX AF_INET AF_INET6; do
        [[ $families == *" $family "* ]] ||
            fail "$unit: RestrictAddressFamilies forbids $family, which Store= needs"
    done
}

# The shell script that runs UNIT's ExecStart under its limits, in a mount namespace of its own:
# the system read-only but for the unit's writable paths, a private /tmp, its UMask, its user.
sandbox_script() {
    local unit=$1 path script="set -e; mount --make-rprivate /"
    if [ "$(setting "$unit" ProtectSystem)" = strict ]; then
        script+="; mount --bind / /; mount -o remount,bind,ro /"
        for path in $(setting "$unit" ReadWritePaths); do
            [ -e "$path" ] && script+="; mount --bind $path $path; mount -o remount,bind,rw $path"
        done
    fi
    [ "$(setting "$unit" PrivateTmp)" = yes ] && script+="; mount -t tmpfs tmpfs /tmp"
    script+="; umask $(setting "$unit" UMask | sed 's/^$/0022/')"
    local privileges="setpriv --reuid=$(setting "$unit" User) --regid=$(setting "$unit" Group) --init-groups"
    [ "$(setting "$unit" NoNewPrivileges)" = yes ] && privileges+=" --no-new-privs"
    grep -qx 'CapabilityBoundingSet=' "$units/$unit" && privileges+=" --bounding-set=-all --inh-caps=-all"
    echo "$script; exec $privileges $(setting "$unit" ExecStart | sed "s|^[^ ]*/bin/|$work/bin/|")"
}

# Starts UNIT's service under its limits on the socket ADDRESS, handed over as its .socket would.
start_service() {
    local unit=$1 address=$2 log=$3 network=() script
    check_families "$unit"
    [ "$(setting "$unit" PrivateNetwork)" = yes ] && network=(unshare --net)
    script=$(sandbox_script "$unit")
    echo "$unit: ${network[*]} unshare --mount sh -c '$script'"
    systemd-socket-activate -l "$address" -E "WICKERBELL_INI=$work/site.INI" \
        "${network[@]}" unshare --mount sh -c "$script" </dev/null >/dev/null 2>"$log" &
    pids+=($!)
}

# wickerbell-http under its unit, on a socket handed over as its .socket would.
http_port=$(free_port)
start_service wickerbell-http.service "127.0.0.1:$http_port" "$work/http.log"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http_port/healthz" && break; sleep 0.1; done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/healthz")" = 200 ] ||
    fail "wickerbell-http under its unit finds Redis unhealthy"
answer=$(curl -s "http://127.0.0.1:$http_port/?%2Ft+home")
[ "${answer##*$'\n'}" = 42 ] || fail "wickerbell-http under its unit answered: $answer"
[ "$(redis-cli -p "$redis_port" hget wickerbell:c:HOME hits)" = 42 ] || fail "Redis does not hold the hit"
# It runs as the unit's user.
pid=$(pgrep -n -f "$work/bin/wickerbell-http") || fail "no wickerbell-http process"
[ "$(stat -c %U "/proc/$pid")" = "$(setting wickerbell-http.service User)" ] ||
    fail "wickerbell-http runs as $(stat -c %U "/proc/$pid")"
grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "wickerbell-http may gain privileges"
grep -q '^CapBnd:[[:space:]]*0000000000000000' "/proc/$pid/status" || fail "wickerbell-http keeps capabilities"
echo "ok: wickerbell-http.service counts in Redis over TCP, as www-data without privileges"

# wickerbell-fcgi under its unit.
start_service wickerbell-fcgi.service "$work/fcgi.sock" "$work/fcgi.log"
for _ in $(seq 50); do [ -S "$work/fcgi.sock" ] && break; sleep 0.1; done
answer=$(env -i REQUEST_METHOD=GET QUERY_STRING=/t+home cgi-fcgi -bind -connect "$work/fcgi.sock")
[ "${answer##*$'\n'}" = 43 ] || fail "wickerbell-fcgi under its unit answered: $answer"
echo "ok: wickerbell-fcgi.service counts in Redis over TCP"
