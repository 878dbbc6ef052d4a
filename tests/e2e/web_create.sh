#!/usr/bin/env bash
# Counters made by their first view, through each web entry (wickerbell.cgi run as a server runs
# it, wickerbell-fcgi asked by cgi-fcgi, wickerbell-http over loopback) on each store (the data
# file, Redis): off by default; WebCreateNames; names refused with 400 and nothing made; views
# that never create (count=0, HEAD, the chart, days=); every answer kind that counts creates;
# the per-address limit (the 11th new name from one address is 429 with Retry-After and makes
# nothing, a 12th from another address is made); the site's limit (403, the admin tool still
# creates); 64 parallel first views of one name make one counter of 64 hits; views killed while
# they create leave every answered view stored and no half record.
#
#   web_create.sh BIN_DIR        fails when curl, cgi-fcgi or redis-server is missing
set -euo pipefail
bin=$(cd "$1" && pwd)
source "$(dirname "$0")/common.sh" curl cgi-fcgi redis-server redis-cli python3
need_built "$bin/wickerbell.cgi"
need_built "$bin/wickerbell-fcgi"
need_built "$bin/wickerbell-http"

# The per-view table must lie on a memory file system: a folder of this test's own there.
shm=$(mktemp -d /dev/shm/wickerbell-web-create.XXXXXX)
trap 'cleanup; rm -rf "$shm"' EXIT

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
redis-cli -p "$redis_port" ping | grep -q PONG || fail "redis-server does not answer"

# write_settings SITE STORE EXTRA...: the site's settings, one line of each EXTRA.
write_settings() {
    local site=$1 store=$2
    shift 2
    mkdir -p "$site/data" "$site/logs"
    {
        echo "[Wickerbell]"
        if [ "$store" = redis ]; then
            echo "Store=redis://127.0.0.1:$redis_port"
            echo "KeyPrefix=${site##*/}:"
        else
            echo "DataPath=$site/data"
        fi
        echo "VisitorTableFolder=$shm"
        echo "TrustProxies=127.0.0.1"
        printf '%s\n' "$@"
    } >"$site/Wickerbell.INI"
}

# start_entry ENTRY SITE: the resident program of ENTRY for SITE (nothing for the CGI entry).
start_entry() {
    local entry=$1 site=$2
    case $entry in
        fcgi)
            WICKERBELL_INI="$site/Wickerbell.INI" "$bin/wickerbell-fcgi" --listen "unix:$site/fcgi.sock" \
                2>>"$site/logs/fcgi.log" &
            echo $! >"$site/pid"
            pids+=($!)
            for _ in $(seq 100); do [ -S "$site/fcgi.sock" ] && break; sleep 0.05; done
            [ -S "$site/fcgi.sock" ] || fail "wickerbell-fcgi made no socket"
            ;;
        http)
            local port
            port=$(free_port)
            echo "$port" >"$site/port"
            WICKERBELL_INI="$site/Wickerbell.INI" "$bin/wickerbell-http" --listen "127.0.0.1:$port" \
                --per-address 0 2>>"$site/logs/http.log" &
            echo $! >"$site/pid"
            pids+=($!)
            wait_for "http://127.0.0.1:$port/healthz"
            ;;
    esac
}

stop_entry() {
    local site=$1
    [ -f "$site/pid" ] || return 0
    kill -"${2:-TERM}" "$(cat "$site/pid")" 2>/dev/null || true
    wait "$(cat "$site/pid")" 2>/dev/null || true
    rm -f "$site/pid" "$site/fcgi.sock"
}

# view ENTRY SITE METHOD TARGET ADDRESS: one request for TARGET ("/name.json?count=0", or
# "/?gh-x" for the fragment) from ADDRESS; prints the status, a blank, the Retry-After (or -),
# a blank and the body.
view() {
    local entry=$1 site=$2 method=$3 target=$4 address=$5 path query="" answer
    path=${target%%\?*}
    [[ $target == *\?* ]] && query=${target#*\?}
    if [ "$entry" = http ]; then
        local head=(-X "$method")
        [ "$method" = HEAD ] && head=(-I)
        answer=$(curl -s "${head[@]}" -D - -H "X-Forwarded-For: $address" \
            --path-as-is "http://127.0.0.1:$(cat "$site/port")$target" | tr -d '\r\0'; echo .)
        answer=${answer#HTTP/1.1 }
        answer="Status: $answer"
    else
        local decoded program=("$bin/wickerbell.cgi")
        decoded=$(printf '%b' "${path//%/\\x}")
        [ "$entry" = fcgi ] && program=(cgi-fcgi -bind -connect "$site/fcgi.sock")
        [ -n "${kill_after:-}" ] && program=(timeout -s KILL "$kill_after" "${program[@]}")
        answer=$(env -i WICKERBELL_INI="$site/Wickerbell.INI" REQUEST_METHOD="$method" \
            REMOTE_ADDR="$address" HTTP_USER_AGENT="Test/1" PATH_INFO="$decoded" \
            REQUEST_URI="$target" QUERY_STRING="$query" SCRIPT_NAME=/counter \
            "${program[@]}" 2>>"$site/logs/cgi.log" | tr -d '\r\0'; echo .) || true
    fi
    answer=${answer%.}  # the dot keeps the blank line that ends a HEAD answer's headers
    local status=200 retry=- body
    if [[ $answer == Status:* ]]; then
        status=${answer#Status: }
        status=${status%% *}
    fi
    if [[ $answer == *$'\n'Retry-After:* ]]; then
        retry=${answer#*$'\n'Retry-After: }
        retry=${retry%%$'\n'*}
    fi
    body=${answer#*$'\n\n'}
    # No end of the headers: no answer (a program killed before it wrote one).
    [[ $answer == *$'\n\n'* ]] || { status=none body=""; }
    echo "$status $retry $body"
}

# The counters the site holds, "NAME,HITS" a line, in their order.
counters() {
    WICKERBELL_INI="$1/Wickerbell.INI" "$bin/wickerbell-admin" export 2>/dev/null |
        tail -n +2 | cut -d, -f1,2
}

# expect WHAT ANSWER STATUS [TEXT]: the answer has STATUS and TEXT in its body.
expect() {
    local what=$1 answer=$2 status=$3 text=${4:-}
    [ "${answer%% *}" = "$status" ] || fail "$label: $what: wanted $status, got: $answer"
    [[ $answer == *"$text"* ]] || fail "$label: $what: no \"$text\" in: $answer"
}

for store in file redis; do
    for entry in cgi fcgi http; do
        label="$store/$entry"

        # Off by default: an unknown counter stays unknown, and nothing is written.
        site=$work/off-$store-$entry
        write_settings "$site" "$store"
        start_entry "$entry" "$site"
        expect "a new name, creation off" "$(view "$entry" "$site" GET /gh-a.json 192.0.2.1)" 404 \
            "No such Wickerbell counter!"
        expect "the fragment, creation off" "$(view "$entry" "$site" GET '/?/t+gh-a' 192.0.2.1)" 404
        [ -z "$(counters "$site")" ] || fail "$label: creation off made: $(counters "$site")"
        stop_entry "$site"

        site=$work/on-$store-$entry
        write_settings "$site" "$store" "WebCreate=on" "WebCreateNames=gh-* blog/*" \
            "WebCreateLimit=22"
        start_entry "$entry" "$site"
        a=198.51.100.7
        expect "a name outside WebCreateNames" "$(view "$entry" "$site" GET /other.svg "$a")" 404
        # Hostile names: 400, nothing made, and no slot of the address's ten taken.
        for target in "/gh-%01x.json" "/gh-%0Ax.svg" "/...json" "/..%2Fgh-x.json" \
            "/blog%2F..%2Fgh-x.json" "/blog%2F%2Fx.json" "/gh-$(printf 'x%.0s' $(seq 200)).json" \
            "/gh-%FF%FEx.json" "/gh-%C3x.json" "/?gh-%1B%5B31m"; do
            expect "the name of $target" "$(view "$entry" "$site" GET "$target" "$a")" 400 \
                "Not a name for a new Wickerbell counter!"
        done
        # Views that add no hit never create.
        expect "count=0" "$(view "$entry" "$site" GET '/gh-z.json?count=0' "$a")" 404
        expect "HEAD" "$(view "$entry" "$site" HEAD /gh-z.svg "$a")" 404
        expect "/I" "$(view "$entry" "$site" GET '/?/i+gh-z' "$a")" 404
        expect "the chart" "$(view "$entry" "$site" GET /gh-z.chart.svg "$a")" 404
        expect "days= alone" "$(view "$entry" "$site" GET '/gh-z.json?days=7' "$a")" 404
        [ -z "$(counters "$site")" ] || fail "$label: refusals made: $(counters "$site")"

        # Every answer kind that counts makes its counter: ten from one address.
        expect "an SVG" "$(view "$entry" "$site" GET /gh-1.svg "$a")" 200 "<svg"
        expect "a badge" "$(view "$entry" "$site" GET '/gh-2.svg?style=flat' "$a")" 200 "visitors"
        expect "a GIF" "$(view "$entry" "$site" GET /gh-3.gif "$a")" 200 "GIF8"
        expect "JSON" "$(view "$entry" "$site" GET /gh-4.json "$a")" 200 '"name":"GH-4","hits":1'
        expect "the fragment" "$(view "$entry" "$site" GET '/?/t+gh-5' "$a")" 200 "1"
        expect "an encoded slash" "$(view "$entry" "$site" GET /blog%2Fpost.json "$a")" 200 \
            '"name":"BLOG/POST","hits":1'
        for n in 7 8 9 10; do
            expect "new name $n" "$(view "$entry" "$site" GET "/gh-$n.json" "$a")" 200 '"hits":1'
        done
        expect "a second view" "$(view "$entry" "$site" GET /gh-4.json "$a")" 200 '"hits":2'
        answer=$(view "$entry" "$site" GET /gh-11.json "$a")
        expect "the 11th new name from one address" "$answer" 429 "your address"
        retry=$(cut -d' ' -f2 <<<"$answer")
        now=$(date +%s)
        [ "$retry" = $((86400 - now % 86400)) ] || [ "$retry" = $((86400 - (now - 1) % 86400)) ] ||
            fail "$label: Retry-After $retry is not the time to the next day"
        expect "the 11th again" "$(view "$entry" "$site" GET '/?gh-11' "$a")" 429
        expect "the 12th, from another address" \
            "$(view "$entry" "$site" GET /gh-12.json 203.0.113.5)" 200 '"hits":1'
        # IPv6: one host is its /64.
        for n in 1 2 3 4 5 6 7 8 9 10; do
            expect "IPv6 $n" "$(view "$entry" "$site" GET "/gh-v6-$n.json" "2001:db8:1:2::$n")" 200
        done
        expect "the 11th from one /64" \
            "$(view "$entry" "$site" GET /gh-v6-11.json 2001:db8:1:2:ffff::1)" 429
        expect "another /64" "$(view "$entry" "$site" GET /gh-v6-12.json 2001:db8:1:3::1)" 200
        [ "$(counters "$site" | wc -l)" = 22 ] || fail "$label: $(counters "$site")"
        expect "past the site's limit" "$(view "$entry" "$site" GET /gh-13.json 203.0.113.6)" 403 \
            "limit of counters is reached"
        WICKERBELL_INI="$site/Wickerbell.INI" "$bin/wickerbell-admin" set gh-admin 5 >/dev/null ||
            fail "$label: the admin tool does not create past the web's limit"
        expected="GH-1,1
GH-2,1
GH-3,1
GH-4,2
GH-5,1
BLOG/POST,1
GH-7,1
GH-8,1
GH-9,1
GH-10,1
GH-12,1"
        got=$(counters "$site")
        [ "$(head -n 11 <<<"$got")" = "$expected" ] || fail "$label: the site holds: $got"
        [ "$(tail -n 1 <<<"$got")" = "GH-ADMIN,5" ] || fail "$label: the site holds: $got"
        [ "$(grep '^GH-V6-' <<<"$got" | tr '\n' ' ')" = "$(printf 'GH-V6-%s,1 ' $(seq 10) 12)" ] ||
            fail "$label: the IPv6 addresses made: $got"
        echo "ok: $label: off, names, refusals, kinds, the limits per address and per site"

        stop_entry "$site"

        # 64 first views of one name at once, from one address.
        site=$work/race-$store-$entry
        write_settings "$site" "$store" "WebCreate=on"
        start_entry "$entry" "$site"
        race=()
        for i in $(seq 64); do
            view "$entry" "$site" GET /gh-race.json 192.0.2.99 >"$site/race.$i" &
            race+=($!)
        done
        wait "${race[@]}"
        ok=$(cat "$site"/race.* | grep -c '^200 ' || true)
        [ "$ok" = 64 ] || fail "$label: $ok of 64 parallel first views answered 200: $(sort "$site"/race.* | uniq -c | head)"
        [ "$(counters "$site")" = "GH-RACE,64" ] || fail "$label: 64 parallel first views made: $(counters "$site")"
        echo "ok: $label: 64 parallel first views made one counter of 64 hits"
        stop_entry "$site"

        # Views killed while they create (the CGI program itself; a resident program at a
        # moment in a burst of views), eight at a time: every view answered is stored, and the
        # store holds whole counters only.
        site=$work/kill-$store-$entry
        write_settings "$site" "$store" "WebCreate=on" "WebCreatePerAddress=0"
        start_entry "$entry" "$site"
        mkdir "$site/views"
        for round in $(seq 12); do
            burst=()
            for i in $(seq 8); do
                name=gh-kill-$round-$i
                if [ "$entry" = cgi ]; then
                    kill_after=0.00$((RANDOM % 8 + 1)) view cgi "$site" GET "/$name.json" 192.0.2.50                         >"$site/views/$name" &
                else
                    view "$entry" "$site" GET "/$name.json" 192.0.2.50 >"$site/views/$name" &
                fi
                burst+=($!)
            done
            if [ "$entry" != cgi ]; then
                sleep "0.00$((RANDOM % 9))"
                stop_entry "$site" KILL
            fi
            wait "${burst[@]}"
            [ "$entry" = cgi ] || start_entry "$entry" "$site"
        done
        answered=$(grep -l '^200 ' "$site"/views/* | wc -l)
        held=$(counters "$site")
        for view_file in $(grep -l '^200 ' "$site"/views/*); do
            name=$(tr a-z A-Z <<<"${view_file##*/}")
            grep -qx "$name,1" <<<"$held" || fail "$label: the answered view of $name is not stored: $held"
        done
        [ "$(grep -c . <<<"$held" || true)" = "$(sort -u <<<"$held" | grep -c . || true)" ] ||
            fail "$label: a name twice: $held"
        grep -vq '^GH-KILL-[0-9]*-[0-9],1$' <<<"$held" && fail "$label: a record torn: $held"
        if [ "$store" = file ]; then
            [ $(($(stat -c %s "$site/data/counter.dat") % 64)) = 0 ] || fail "$label: a half record"
        fi
        WICKERBELL_INI="$site/Wickerbell.INI" "$bin/wickerbell-admin" check >"$site/check.txt" 2>&1 ||
            fail "$label: check after the kills: $(cat "$site/check.txt")"
        echo "ok: $label: $answered of 96 views answered while killed, each stored, no half record"
        stop_entry "$site"
    done
done
