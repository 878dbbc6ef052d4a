#!/usr/bin/env bash
# The container image as the README makes and starts it, with podman: the lines are taken from
# README.md and run as written (the host port moved off 8080 to a free one). The image answers
# its health check before any counter exists, counts through a volume that outlives the
# container, runs as a user that is not root, stores every answered hit when SIGTERM stops it
# under load, counts in Redis with Store=, counts the days of the zone TZ names, takes a CSV on
# standard input, and is small. The quadlet is run too (the compose file, two replicas and a
# Redis: kubernetes.sh). Podman's storage is a folder of the test's own, so nothing of the
# machine's is used.
#
# The image is built by container_image.sh (the README's build line): here, or, when the test
# command started that build first, beside the rest, in WICKERBELL_IMAGE_BUILD (built_image.sh).
#
#   container.sh SOURCE_DIR BUILD_DIR     fails when podman, runc, mmdebstrap or podman-compose
#                                          is missing; skips only where this machine can make no
#                                          container
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools.sh"
source "$here/recipes.sh"
source "$here/../../scripts/lib/site.sh"
source "$here/built_image.sh"
need_tools podman runc mmdebstrap podman-compose curl redis-server redis-cli unshare
need_built "$build/wickerbell-http"
need_built "$build/wickerbell"

# A container needs mount, PID, network, UTS and IPC namespaces; where even root may not make
# them (a locked-down sandbox), no engine can run one.
if ! why=$(unshare --mount --pid --net --uts --ipc --fork true 2>&1); then
    echo "SKIP: this machine cannot make the namespaces a container needs: $why"
    exit 77
fi

work=$(mktemp -d)
redis_pid=""
cleanup() {
    # Everything podman made lives in the work folder; its containers are stopped first.
    podman rm -a -f -t 0 >/dev/null 2>&1 || true
    podman volume prune -f >/dev/null 2>&1 || true
    podman rmi -a -f >/dev/null 2>&1 || true
    # The compose project's network is kept with the machine's networks, not in the storage.
    podman network rm -f container_default >/dev/null 2>&1 || true
    [ -z "$redis_pid" ] || stop_started "$redis_pid"
    # conmon and the container runtime may still be closing their files under the work folder
    # (podman's runroot and storage) after the removal returned.
    local pid
    for pid in $(pgrep -f -- "$work" || true); do [ "$pid" = $$ ] || wait_ended "$pid"; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    podman logs wickerbell 2>&1 | tail -n 20 || true
    exit 1
}

podman_settings "$work"

# The image's scripts refuse what they cannot use, with their own reason, before they change
# anything: a PREFIX that is a file (it was removed), a program the image could not start.
echo "not a folder" > "$work/prefix-file"
if out=$(bash "$source_dir/packaging/container/microhttpd.sh" "$work/prefix-file" 2>&1); then
    fail "microhttpd.sh took a file as PREFIX"
fi
[ "$(cat "$work/prefix-file" 2>/dev/null)" = "not a folder" ] || fail "microhttpd.sh removed the file given as PREFIX"
grep -q '^microhttpd: .* is not a folder' <<< "$out" || fail "microhttpd.sh on a file: $out"
# A statically linked program of this build stands in for wickerbell-admin; wickerbell-http is
# the unfit one.
mkdir -p "$work/unfit/image-programs"
cp "$build/wickerbell" "$work/unfit/image-programs/wickerbell-admin"
for unfit in "dynamic:is not statically linked" "script:is no program"; do
    if [ "${unfit%%:*}" = dynamic ]; then
        cp "$build/wickerbell-http" "$work/unfit/image-programs/wickerbell-http"
    else
        printf '#!/bin/sh\nexec wickerbell-http "$@"\n' > "$work/unfit/image-programs/wickerbell-http"
        chmod +x "$work/unfit/image-programs/wickerbell-http"
    fi
    if out=$(bash "$source_dir/packaging/container/image-root.sh" "$work/unfit" "$work/unfit-context" 2>&1); then
        fail "image-root.sh laid out a ${unfit%%:*} wickerbell-http"
    fi
    grep -q "^image-root: .*/wickerbell-http ${unfit#*:}" <<< "$out" || fail "image-root.sh on a ${unfit%%:*} program: $out"
done
echo "ok: the image's scripts refuse a file as PREFIX, a dynamic program and a script"

# The JSON count of NAME at PORT without counting, or "" when nothing answers.
hits_of() { curl -fs "http://127.0.0.1:$1/$2.json?count=0" | sed -n 's/.*"hits":\([0-9]*\).*/\1/p'; }
wait_healthy() {
    for _ in $(seq 300); do curl -fs -o /dev/null "http://127.0.0.1:$1/healthz" && return 0; sleep 0.1; done
    fail "nothing healthy answers at 127.0.0.1:$1"
}
# Runs a README recipe in a folder that looks like the source tree with `build` the build folder.
run_recipe() {
    local name=$1 script
    script=$(recipe "$source_dir/README.md" "$name") || exit 1
    script=${script//127.0.0.1:8080:8080/127.0.0.1:$port:8080}
    script=${script//127.0.0.1:8080\//127.0.0.1:$port/}
    (cd "$work/tree" && bash -euo pipefail -c "$script") || fail "the recipe $name failed: $script"
}
# The recipes run in a folder of their own (the CSV of the import recipe lies there); the
# compose file is found as in the source tree.
mkdir "$work/tree"
ln -s "$source_dir/packaging" "$work/tree/"
port=$(free_port)

# The image, as the README builds it.
load_built_image "$source_dir" "$work" || fail "no image to test (the reason above)"
size=$(podman image inspect --format '{{.Size}}' localhost/wickerbell)
echo "ok: image built, $size bytes"
[ "$size" -lt 8000000 ] || fail "the image is $size bytes, not under 8 MB"
licence=$(podman image inspect --format '{{index .Labels "org.opencontainers.image.licenses"}}' localhost/wickerbell)
[ "$licence" = MIT ] || fail "the image's licence label is \"$licence\", not MIT"
# Nothing but the two programs, the digits, the settings and the zones: no loader, no shared
# library, no shell.
mount=$(podman image mount localhost/wickerbell)
extra=$(cd "$mount" && find . -type f | grep -vE '^\./(usr/bin/wickerbell-(http|admin)|usr/share/wickerbell/(digits/[0-9a-z]*\.gif|Wickerbell\.INI\.example)|etc/(wickerbell/Wickerbell\.INI|passwd|group|nsswitch\.conf)|usr/share/zoneinfo/[A-Za-z0-9/_+-]*(\.tab)?)$' || true)
zones=""
for zone in Europe/Berlin Pacific/Kiritimati Pacific/Pago_Pago right; do
    [ ! -e "$mount/usr/share/zoneinfo/$zone" ] || zones+="$zone "
done
podman image unmount localhost/wickerbell >/dev/null
[ -z "$extra" ] || fail "the image holds more than it needs: $extra"
[ "$zones" = "Europe/Berlin Pacific/Kiritimati Pacific/Pago_Pago " ] ||
    fail "the image's zones: \"$zones\" (Europe/Berlin and the Pacific's two, no right/)"

# A descriptor limit that leaves no room for a connection ends the start with its reason (it
# once had the server retry accept() without pause, two log lines each time).
if timeout 60 podman run --rm --ulimit nofile=24:24 --ulimit nproc=1024:1024 localhost/wickerbell \
    --listen 127.0.0.1:8080 --threads 8 > "$work/nofile.log" 2>&1; then
    fail "it served under a descriptor limit of 24 with 8 threads"
fi
grep -q 'descriptor limit (ulimit -n) is 24' "$work/nofile.log" ||
    fail "under a descriptor limit of 24: $(head -c 600 "$work/nofile.log")"
echo "ok: a descriptor limit with no room for a connection is refused at the start"

# Started as the README says; healthy before any counter exists.
run_recipe container-run
wait_healthy "$port"
podman healthcheck run wickerbell || fail "the image's health check says unhealthy on a new site"
volume=$(podman volume inspect --format '{{.Mountpoint}}' wickerbell-data)
[ ! -e "$volume/counter.dat" ] || fail "a data file exists before any counter"
pid=$(podman inspect --format '{{.State.Pid}}' wickerbell)
[ "$(stat -c %u:%g "/proc/$pid")" = 10001:10001 ] ||
    fail "the process inside runs as $(stat -c %u:%g "/proc/$pid")"
echo "ok: healthy on a new site, running as 10001:10001"

run_recipe container-first-counter > "$work/first.json"
grep -q '"name":"HOME","hits":1,' "$work/first.json" || fail "the first counter answered: $(cat "$work/first.json")"
badge=$(recipe "$source_dir/README.md" readme-badge | sed -n 's|.*](https://[^/]*\(/[^)]*\)).*|\1|p')
[ -n "$badge" ] || fail "the README's badge line names no path"
curl -fs "http://127.0.0.1:$port$badge" | grep -q '<svg' || fail "$badge answers no SVG"
for _ in 1 2 3; do curl -fs -o /dev/null "http://127.0.0.1:$port/home.svg"; done
[ "$(hits_of "$port" home)" = 5 ] || fail "after five views: $(hits_of "$port" home)"
[ "$(stat -c %u "$volume/counter.dat")" = 10001 ] || fail "counter.dat belongs to $(stat -c %u "$volume/counter.dat")"

podman restart wickerbell >/dev/null
wait_healthy "$port"
[ "$(hits_of "$port" home)" = 5 ] || fail "after a restart: $(hits_of "$port" home)"
echo "ok: counted in the volume, kept over a restart"

# SIGTERM under load: every hit a client got its answer for is in the volume afterwards.
mkdir "$work/load"
for client in 1 2 3 4 5 6 7 8; do
    (while curl -fs -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$port/home.json" \
        >> "$work/load/$client"; do :; done) &
done
for _ in $(seq 600); do
    [ "$(cat "$work/load"/* 2>/dev/null | wc -l)" -ge 200 ] && break
    sleep 0.05
done
podman kill --signal TERM wickerbell >/dev/null
status=$(podman wait wickerbell)
wait
[ "$status" = 0 ] || fail "SIGTERM ended it with status $status"
answered=$(cat "$work/load"/* | grep -c '^200$' || true)
[ "$answered" -ge 200 ] || fail "only $answered hits were answered before the stop"
podman start wickerbell >/dev/null
wait_healthy "$port"
stored=$(hits_of "$port" home)
[ "$stored" -ge $((5 + answered)) ] && [ "$stored" -le $((5 + answered + 8)) ] ||
    fail "$answered hits answered before SIGTERM, $stored stored (5 before)"
echo "ok: SIGTERM under load: $answered hits answered, all stored, exit status 0"
podman rm -f -t 0 wickerbell >/dev/null

# Store=: the same image counts in Redis, reached over TCP.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
mkdir "$work/settings"
printf '[Wickerbell]\nStore=redis://127.0.0.1:%s/0\n' "$redis_port" > "$work/settings/Wickerbell.INI"
podman run -d --name wickerbell-redis --network host -v "$work/settings:/settings:ro" \
    -e WICKERBELL_INI=/settings/Wickerbell.INI localhost/wickerbell --listen "127.0.0.1:$port" >/dev/null
wait_healthy "$port"
podman exec wickerbell-redis wickerbell-admin set home 40 >/dev/null || fail "admin set on Redis"
curl -fs -o /dev/null "http://127.0.0.1:$port/home.svg"
[ "$(redis-cli -p "$redis_port" hget wickerbell:c:HOME hits)" = 41 ] ||
    fail "Redis holds $(redis-cli -p "$redis_port" hget wickerbell:c:HOME hits) hits"
podman rm -f -t 0 wickerbell-redis >/dev/null
# By name, as compose names its redis service: the statically linked glibc resolves it through
# the container's /etc/hosts with no NSS library to load.
printf '[Wickerbell]\nStore=redis://redis-by-name.test:%s/0\n' "$redis_port" > "$work/settings/Wickerbell.INI"
podman run -d --name wickerbell-redis --network host --add-host redis-by-name.test:127.0.0.1 \
    -v "$work/settings:/settings:ro" -e WICKERBELL_INI=/settings/Wickerbell.INI localhost/wickerbell \
    --listen "127.0.0.1:$port" >/dev/null
wait_healthy "$port"
curl -fs -o /dev/null "http://127.0.0.1:$port/home.svg"
[ "$(redis-cli -p "$redis_port" hget wickerbell:c:HOME hits)" = 42 ] ||
    fail "Redis by name holds $(redis-cli -p "$redis_port" hget wickerbell:c:HOME hits) hits"
podman rm -f -t 0 wickerbell-redis >/dev/null
echo "ok: Store=redis:// from inside the container, by address and by name"

# TZ= picks the zone whose days a view counts on, from the image's own zone data. The zone's day
# is read from this machine's tzdata just before and after the view, and a view with a midnight
# between the two is taken again under a new name. Berlin's day is UTC's for most hours of a day
# (at 23:30 UTC it is already the next); Pacific/Kiritimati (UTC+14) and Pacific/Pago_Pago
# (UTC-11) are 25 hours apart, on two different days at every moment, so a zone the image lacked
# (read as UTC) fails here whatever the hour the test runs at.
tz_port=$(free_port)
declare -A day_in
for zone in Europe/Berlin Pacific/Kiritimati Pacific/Pago_Pago; do
    podman run -d --name wickerbell-tz --network host -e "TZ=$zone" -v wickerbell-tz:/var/lib/wickerbell \
        localhost/wickerbell --listen "127.0.0.1:$tz_port" >/dev/null
    wait_healthy "$tz_port"
    for attempt in 1 2 3; do
        name=zone-${zone##*/}-$attempt
        podman exec wickerbell-tz wickerbell-admin set "$name" 0 >/dev/null || fail "admin set $name"
        before=$(TZ=$zone date +%F)
        curl -fs -o /dev/null "http://127.0.0.1:$tz_port/$name.svg" || fail "a view of $name in $zone"
        after=$(TZ=$zone date +%F)
        [ "$before" = "$after" ] && break
    done
    [ "$before" = "$after" ] || fail "three views in $zone each had a midnight around them"
    # days=1: the zone's today; the view must be on it, and that must be this machine's day there.
    answer=$(curl -fs "http://127.0.0.1:$tz_port/$name.json?count=0&days=1") || fail "$name.json in $zone"
    day_in[$zone]=$(sed -n 's/.*"days":\[{"date":"\([0-9-]*\)","views":1}\].*/\1/p' <<< "$answer")
    [ "${day_in[$zone]}" = "$before" ] ||
        fail "TZ=$zone: a view counted on \"${day_in[$zone]}\", the day there is $before: $answer"
    podman rm -f -t 0 wickerbell-tz >/dev/null
done
[ "${day_in[Pacific/Kiritimati]}" != "${day_in[Pacific/Pago_Pago]}" ] ||
    fail "Kiritimati and Pago Pago counted on one day, ${day_in[Pacific/Kiritimati]}"
echo "ok: TZ= gives the zone's day (Berlin ${day_in[Europe/Berlin]}, Kiritimati" \
    "${day_in[Pacific/Kiritimati]}, Pago Pago ${day_in[Pacific/Pago_Pago]})"

# The quadlet: Podman 4.3 has no quadlet generator and this machine no systemd as PID 1, so its
# keys are put into the podman run line the generator would write, and that is run.
quadlet=$source_dir/packaging/container/wickerbell.container
key() { sed -n "s/^$1=//p" "$quadlet"; }
quadlet_port=$(free_port)
podman run -d --name "$(key ContainerName)" \
    -p "$(key PublishPort | sed "s/:8080:/:$quadlet_port:/")" -v "$(key Volume)" "$(key Image)" \
    >/dev/null || fail "the quadlet's container"
wait_healthy "$quadlet_port"
podman healthcheck run "$(key ContainerName)" || fail "the image's health check under the quadlet"
[ "$(hits_of "$quadlet_port" home)" = "$stored" ] ||
    fail "the quadlet's container does not find the counts of the volume wickerbell-data"
echo "ok: the quadlet's container on the same volume"

# A CSV on the host goes in on standard input, as the README shows: the tool in the container
# cannot see the host's files. Into the quadlet's container, named as the README's; it sets the
# counts the CSV names and no other.
printf 'name,hits,since\nabout,41,03-14-2061\nblog,7\n' > "$work/tree/counts.csv"
run_recipe container-import
[ "$(hits_of "$quadlet_port" about)" = 41 ] || fail "the imported about: $(hits_of "$quadlet_port" about)"
[ "$(hits_of "$quadlet_port" blog)" = 7 ] || fail "the imported blog: $(hits_of "$quadlet_port" blog)"
[ "$(hits_of "$quadlet_port" home)" = "$stored" ] || fail "the import changed home"
echo "ok: a CSV imported through podman exec -i on standard input"
