#!/usr/bin/env bash
# The systemd units as installed: `systemd-analyze verify` finds nothing to say about them, and
# wickerbell-fcgi answers on a socket handed over the way systemd hands it (LISTEN_FDS, through
# systemd-socket-activate), then stops with status 0 on SIGTERM.
#
#   systemd.sh BUILD_DIR        fails when systemd's tools or cgi-fcgi are not installed
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/tools.sh"
source "$(dirname "$0")/../../scripts/lib/site.sh"
need_tools systemd-analyze systemd-socket-activate cgi-fcgi
work=$(mktemp -d)
pid=""
cleanup() {
    [ -z "$pid" ] || stop_started "$pid"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$work/root cmake --install "$build" >/dev/null
units=$(find "$work/root" -path '*/lib/systemd/system/wickerbell-fcgi.*')
[ "$(wc -l <<<"$units")" = 2 ] || fail "cmake --install put no socket and service: $units"
binary=$(find "$work/root" -path '*/bin/wickerbell-fcgi')
# verify wants the program where ExecStart names it; point it into the staged tree.
mkdir "$work/units"
for unit in $units; do
    sed "s|^ExecStart=.*/bin/wickerbell-fcgi|ExecStart=$binary|" "$unit" > "$work/units/${unit##*/}"
done
grep -q '^ExecStart=/' "$work/units/wickerbell-fcgi.service" || fail "no ExecStart"
report=$(systemd-analyze verify --man=no "$work"/units/* 2>&1) || fail "verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify says: $report"
for line in User=www-data ProtectSystem=strict ReadWritePaths=/var/lib/wickerbell \
            NoNewPrivileges=yes; do
    grep -qx "$line" "$work/units/wickerbell-fcgi.service" || fail "the service lacks $line"
done
echo "ok: systemd-analyze verify $(echo "$units" | sed 's|.*/||' | tr '\n' ' ')"

mkdir "$work/data"
printf '[Wickerbell]\nDataPath=%s\n' "$work/data" > "$work/site.INI"
WICKERBELL_INI="$work/site.INI" "$build/wickerbell" /s home >/dev/null
systemd-socket-activate -l "$work/fcgi.sock" -E WICKERBELL_INI="$work/site.INI" "$binary" \
    2>"$work/log" &
pid=$!
for _ in $(seq 50); do [ -S "$work/fcgi.sock" ] && break; sleep 0.1; done
for expected in 2 3; do
    answer=$(env -i REQUEST_METHOD=GET QUERY_STRING=/t+home cgi-fcgi -bind -connect "$work/fcgi.sock")
    [ "${answer##*$'\n'}" = "$expected" ] || fail "socket activation answered: $answer $(cat "$work/log")"
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "SIGTERM ended it with status $status"
echo "ok: systemd socket activation, stopped with status 0"
