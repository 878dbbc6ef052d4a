#!/usr/bin/env bash
# deploy/kubernetes/ played by `podman kube play`, with the lines of docs/kubernetes.md run as
# written: two replicas of wickerbell-http and one Redis that asks for the password of the Secret.
# Hits sent to both replicas are all in Redis; one replica killed under load loses no hit that
# was answered; the counts outlive a restart of Redis; deleting the manifests leaves nothing.
# Then the compose file of packaging/container/, the same shape, started as docs/servers.md says.
#
# No cluster runs here: tests/e2e/kubectl_podman.py takes kubectl's place and says what stands in
# for what Podman 4.3 cannot do (a Service's load balancing, published ports, probes). No
# registry is reachable either: the manifests' public Redis image (redis:7) is stood in for by
# one made here from Debian's redis-server (tests/e2e/redis_image.sh), tagged with that name so
# that Podman finds it without a pull; the manifests' wickerbell image is the README's, tagged
# the same way. Podman's storage is a folder of the test's own; the one network it makes (a
# cluster's pod network) goes at the end.
#
#   kubernetes.sh SOURCE_DIR BUILD_DIR     fails when a tool is missing; skips only where this
#                                           machine can make no container
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools.sh"
source "$here/recipes.sh"
source "$here/built_image.sh"
need_tools podman runc catatonit podman-compose curl redis-server redis-cli unshare /usr/bin/python3 \
    /usr/lib/cni/dnsname
/usr/bin/python3 -c 'import yaml' 2>/dev/null ||
    { echo "FAIL: Python's yaml is not installed: apt-get install python3-yaml"; exit 1; }
need_built "$build/wickerbell-http"

if ! why=$(unshare --mount --pid --net --uts --ipc --fork true 2>&1); then
    echo "SKIP: this machine cannot make the namespaces a container needs: $why"
    exit 77
fi

work=$(mktemp -d)
network=wickerbell-kube-$$
cleanup() {
    touch "$work/stop"
    podman pod rm -a -f -t 0 >/dev/null 2>&1 || true
    podman rm -a -f -t 0 >/dev/null 2>&1 || true
    podman volume prune -f >/dev/null 2>&1 || true
    podman secret rm -a >/dev/null 2>&1 || true
    podman rmi -a -f >/dev/null 2>&1 || true
    podman network rm -f "$network" >/dev/null 2>&1 || true
    podman network rm -f container_default >/dev/null 2>&1 || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for container in $(podman ps -a --format '{{.Names}}' 2>/dev/null | grep -v infra); do
        echo "== $container"
        podman logs "$container" 2>&1 | tail -n 10
    done
    exit 1
}

podman_settings "$work"

# The wickerbell image, as the README's quick start builds it (built_image.sh).
# The image a manifest names (its first `image:` line), found locally under localhost/.
manifest_image() { sed -n 's/^ *image: *//p' "$source_dir/deploy/kubernetes/$1" | head -n 1; }
load_built_image "$source_dir" "$work" || fail "the wickerbell image"
podman tag localhost/wickerbell "localhost/$(manifest_image wickerbell.yaml)"
bash "$here/redis_image.sh" "localhost/$(manifest_image redis.yaml)" || fail "the Redis image"
echo "ok: the images: wickerbell as the README builds it, Redis from Debian's redis-server"

podman network create "$network" >/dev/null
export WICKERBELL_KUBE_NETWORK=$network
mkdir "$work/bin"
ln -s "$here/kubectl_podman.py" "$work/bin/kubectl"
# Runs a recipe of docs/kubernetes.md in the source tree, with kubectl played by podman.
run_recipe() {
    local script
    script=$(recipe "$source_dir/docs/kubernetes.md" "$1") || exit 1
    (cd "$source_dir" && PATH=$work/bin:$PATH bash -euo pipefail -c "$script") ||
        fail "the recipe $1 failed: $script"
}
run_recipe kubernetes-secret
run_recipe kubernetes-apply

pods_of() { podman pod ls --filter "label=app.kubernetes.io/name=$1" --format '{{.Name}}' | sort; }
address_of() {
    podman inspect "$(podman pod inspect "$1" --format '{{.InfraContainerID}}')" \
        --format "{{(index .NetworkSettings.Networks \"$network\").IPAddress}}"
}
# The kubelet's readiness probe, asked by hand: /healthz of the replica at ADDRESS says STATUS.
wait_health() {
    for _ in $(seq 300); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$1:8080/healthz")" = "$2" ] &&
            return 0
        sleep 0.1
    done
    fail "/healthz at $1 never said $2"
}
mapfile -t replicas < <(pods_of wickerbell)
[ "${#replicas[@]}" -ge 2 ] || fail "the Deployment made ${#replicas[@]} replicas: ${replicas[*]}"
redis_pod=$(pods_of redis)
[ -n "$redis_pod" ] || fail "no Redis pod"
addresses=()
for pod in "${replicas[@]}"; do addresses+=("$(address_of "$pod")"); done
redis_address=$(address_of "$redis_pod")
for address in "${addresses[@]}"; do wait_health "$address" 200; done
echo "ok: ${#replicas[@]} replicas ready (${addresses[*]}), Redis at $redis_address"

# The manifests' limits, as the engine took them: not root, nothing written to the image, no
# capability.
for pod in "${replicas[@]}" "$redis_pod"; do
    container=$(podman pod inspect "$pod" --format '{{range .Containers}}{{.Name}} {{end}}' |
        tr ' ' '\n' | grep -v infra | head -n 1)
    facts=$(podman inspect "$container" --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{len .EffectiveCaps}}')
    case "$facts" in
        0:* | root* | *" false "* | *" "[1-9]*) fail "$container runs as: user, read-only root, capabilities: $facts" ;;
    esac
done
echo "ok: every container runs as a user that is not root, its root read-only, no capability"

# The password of the Secret is the only way into Redis.
password=$(cat "$(podman volume inspect wickerbell-redis --format '{{.Mountpoint}}')/password")
rcli() { redis-cli -h "$redis_address" -a "$password" --no-auth-warning "$@"; }
[ "$(redis-cli -h "$redis_address" ping 2>&1)" != PONG ] || fail "Redis answers without the password"
[ "$(rcli ping)" = PONG ] || fail "Redis refuses the Secret's password"
podman exec "${replicas[0]}-wickerbell" wickerbell-admin set home 0 >/dev/null ||
    fail "wickerbell-admin in a replica"

# Hits spread over the replicas, as the Service would spread them; a client whose replica stops
# answering goes on with another, as the Service drops a replica that is gone. Each answered
# hit is one line naming the replica that answered it.
mkdir "$work/load"
client() {
    local n=$1 target=$2 code
    while [ ! -e "$work/stop" ]; do
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$target:8080/home.json") || true
        if [ "$code" = 200 ]; then
            echo "$target" >> "$work/load/$n"
        else
            target=${addresses[$(( (n + RANDOM) % ${#addresses[@]} ))]}
        fi
    done
}
answered() { cat "$work/load"/* 2>/dev/null | wc -l; }
wait_answered() {
    for _ in $(seq 600); do [ "$(answered)" -ge "$1" ] && return 0; sleep 0.05; done
    fail "only $(answered) hits answered, waiting for $1"
}
clients=8
for n in $(seq "$clients"); do client "$n" "${addresses[$((n % ${#addresses[@]}))]}" & done
wait_answered 300
# One replica killed while the hits go on: SIGKILL to its process, as a crash or the memory
# limit ends it, with no chance to finish anything. (`podman kill` would count as a stop asked
# for, which its restart policy leaves stopped.)
killed=$(podman inspect "${replicas[1]}-wickerbell" --format '{{.State.Pid}}')
[ "${killed:-0}" -gt 0 ] || fail "no process for ${replicas[1]}-wickerbell"
kill -KILL "$killed"
before_kill=$(answered)
wait_answered $((before_kill + 300))
touch "$work/stop"
wait
total=$(answered)
for address in "${addresses[@]}"; do
    served=$(cat "$work/load"/* | grep -cxF "$address" || true)
    [ "$served" -gt 0 ] || fail "the replica at $address answered no hit"
    echo "ok: the replica at $address answered $served hits"
done
stored=$(rcli hget wickerbell:c:HOME hits)
# Every answered hit is stored; a hit counted whose answer the kill cut off is one more, at most
# one for each client.
[ "$stored" -ge "$total" ] && [ "$stored" -le $((total + clients)) ] ||
    fail "$total hits answered, $stored in Redis"
echo "ok: $total hits answered by ${#addresses[@]} replicas, one killed under load after $before_kill: $stored in Redis"

# The killed replica comes back (its restart policy, as the kubelet restarts a container) and
# reads the same count.
wait_health "${addresses[1]}" 200
[ "$(curl -fs "http://${addresses[1]}:8080/home.json?count=0" | sed -n 's/.*"hits":\([0-9]*\).*/\1/p')" = "$stored" ] ||
    fail "the replica back after its kill does not read $stored"

# Redis stopped: the replicas say they cannot count (so a Service sends them nothing), and the
# counts are on the volume when it is back.
podman pod stop -t 10 "$redis_pod" >/dev/null
for address in "${addresses[@]}"; do wait_health "$address" 503; done
podman pod start "$redis_pod" >/dev/null
redis_address=$(address_of "$redis_pod")
for address in "${addresses[@]}"; do wait_health "$address" 200; done
[ "$(rcli hget wickerbell:c:HOME hits)" = "$stored" ] ||
    fail "after a restart of Redis: $(rcli hget wickerbell:c:HOME hits), not $stored"
echo "ok: unready while Redis is down, ready again when it is back, the counts kept on its volume"

run_recipe kubernetes-delete
left=$(podman pod ls -q; podman ps -aq; podman volume ls -q; podman secret ls --format '{{.Name}}' | grep -v '^NAME$' || true)
[ -z "$left" ] || fail "deleting the manifests left: $left"
echo "ok: deleting the manifests and the Secret leaves no pod, container, volume nor secret"

# The compose file, the same shape without Kubernetes, started as docs/kubernetes.md says: both
# replicas count into its Redis, and the counts outlive `down` in the volume redis-data.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hits_of() { curl -fs "http://127.0.0.1:$1/$2.json?count=0" | sed -n 's/.*"hits":\([0-9]*\).*/\1/p'; }
wait_local() {
    for _ in $(seq 300); do curl -fs -o /dev/null "http://127.0.0.1:$1/healthz" && return 0; sleep 0.1; done
    fail "nothing healthy answers at 127.0.0.1:$1"
}
ports=("$(free_port)" "$(free_port)")
compose_up() {
    local script
    script=$(recipe "$source_dir/docs/kubernetes.md" compose-up) || exit 1
    (cd "$source_dir" && WICKERBELL_PORT=${ports[0]} WICKERBELL_PORT_2=${ports[1]} \
        bash -euo pipefail -c "$script" >>"$work/compose.log" 2>&1) ||
        fail "the compose recipe: $(tail -n 5 "$work/compose.log")"
    for port in "${ports[@]}"; do wait_local "$port"; done
}
compose_down() {
    (cd "$source_dir/packaging/container" && podman-compose down >>"$work/compose.log" 2>&1) ||
        fail "podman-compose down: $(tail -n 5 "$work/compose.log")"
}
compose_up
podman exec container_wickerbell-1_1 wickerbell-admin set page 0 >/dev/null ||
    fail "wickerbell-admin in a compose replica"
for n in $(seq 20); do
    curl -fs -o /dev/null "http://127.0.0.1:${ports[$((n % 2))]}/page.gif" || fail "hit $n of the compose replicas"
done
for port in "${ports[@]}"; do
    [ "$(hits_of "$port" page)" = 20 ] || fail "compose: the replica on $port reads $(hits_of "$port" page) of 20"
done
compose_down
podman volume exists container_redis-data || fail "compose down lost the volume redis-data"
compose_up
[ "$(hits_of "${ports[1]}" page)" = 20 ] || fail "compose after down and up: $(hits_of "${ports[1]}" page)"
compose_down
echo "ok: compose: two replicas count into one Redis, the counts kept over down and up"
