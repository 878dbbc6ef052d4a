#!/usr/bin/env bash
# The container image's figures: its size, the time from `podman run` to the first answered
# request, and wickerbell-http's request rate inside the container (the README's run line, the
# port published through podman's network) against the same program outside, in the same run,
# rounds taken in turn. Podman's storage is a folder of its own, removed at the end. The image is
# the one the test command built (BUILD_DIR/container-image), else built there first as the
# README builds it (tests/e2e/container_image.sh: minutes). Figures in BUILD_DIR/bench/container.md
# and on the performance page.
#
#   bench/container.sh BUILD_DIR [SECONDS_PER_ROUND]     needs podman, runc, mmdebstrap and wrk,
#                                                        and root (a cgroup for the program outside)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/bench/lib.sh"
build=$(cd "$1" && pwd)
seconds=${2:-5}
rounds=${BENCH_ROUNDS:-11}
for tool in podman runc wrk curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/test.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
outside=""
service_groups=()
cleanup() {
    [ -z "$outside" ] || { kill "$outside" 2>/dev/null && wait "$outside" 2>/dev/null; } || true
    [ "${#service_groups[@]}" = 0 ] || rmdir "${service_groups[@]}" 2>/dev/null || true
    podman rm -a -f -t 0 >/dev/null 2>&1 || true
    podman volume prune -f >/dev/null 2>&1 || true
    podman rmi -a -f >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
printf '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n[engine]\nruntime = "runc"\n' \
    > "$work/containers.conf"
printf '[storage]\ndriver = "overlay"\ngraphroot = "%s/storage"\nrunroot = "%s/run"\n' "$work" "$work" \
    > "$work/storage.conf"
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
# run_as_service PID: moves PID into a cgroup of its own for the processor (cgroup v2, or v1's
# cpu and cpuacct hierarchies), removed at the end.
run_as_service() {
    local group=wickerbell-bench-$$ root
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        mkdir "/sys/fs/cgroup/$group" && service_groups+=("/sys/fs/cgroup/$group")
        echo "$1" >"/sys/fs/cgroup/$group/cgroup.procs"
        return
    fi
    for root in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpuacct; do
        # v1 may mount the two together, one folder under two names.
        [ -d "$root/$group" ] || { mkdir "$root/$group" && service_groups+=("$root/$group"); }
        echo "$1" >"$root/$group/cgroup.procs"
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

image_build=$build/container-image
if [ ! -s "$image_build/wickerbell.tar" ]; then
    bash "$source_dir/tests/e2e/container_image.sh" "$source_dir" "$image_build" ||
        { tail -n 20 "$image_build/build.log"; exit 1; }
fi
podman load -q -i "$image_build/wickerbell.tar" >/dev/null
size=$(podman image inspect --format '{{.Size}}' wickerbell)
# The programs outside are the image's own, copied out of it.
mkdir "$work/programs"
mount=$(podman image mount wickerbell)
cp "$mount/usr/bin/wickerbell-http" "$mount/usr/bin/wickerbell-admin" "$work/programs/"
podman image unmount wickerbell >/dev/null

# Start time: podman run to the first 200 from /healthz, a new container and volume each time.
starts=()
for run in 1 2 3 4 5; do
    port=$(free_port)
    start=$(now)
    podman run -d --name "start$run" -p "127.0.0.1:$port:8080" -v "start$run:/var/lib/wickerbell" \
        wickerbell >/dev/null 2>&1
    until curl -fs -o /dev/null "http://127.0.0.1:$port/healthz"; do sleep 0.005; done
    starts+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')")
    podman rm -f -t 0 "start$run" >/dev/null 2>&1
done

# The request rate, counting: the same program and settings, inside and outside; and inside on
# the host's network, which tells the cost of podman's bridge and port forwarding apart. Outside
# runs the image's very program, so only the container differs.
inside_port=$(free_port)
outside_port=$(free_port)
host_port=$(free_port)
podman run -d --name wickerbell-host --network host -v wickerbell-host:/var/lib/wickerbell \
    wickerbell --listen "127.0.0.1:$host_port" >/dev/null 2>&1
until curl -fs -o /dev/null "http://127.0.0.1:$host_port/healthz"; do sleep 0.01; done
podman exec wickerbell-host wickerbell-admin set home 0 >/dev/null
podman run -d --name wickerbell -p "127.0.0.1:$inside_port:8080" -v wickerbell-data:/var/lib/wickerbell \
    wickerbell >/dev/null 2>&1
until curl -fs -o /dev/null "http://127.0.0.1:$inside_port/healthz"; do sleep 0.01; done
podman exec wickerbell wickerbell-admin set home 0 >/dev/null
mkdir "$work/data"
printf '[Wickerbell]\nDataPath=%s/data\n' "$work" > "$work/site.INI"
WICKERBELL_INI=$work/site.INI "$work/programs/wickerbell-admin" set home 0 >/dev/null
WICKERBELL_INI=$work/site.INI "$work/programs/wickerbell-http" --listen "127.0.0.1:$outside_port" 2>/dev/null &
outside=$!
# Outside, the program runs as a service does (systemd gives each its own cgroup), as podman runs
# the container: otherwise the scheduler splits the two cores between wrk and the server
# differently for the two, and the ratio measures wrk's share, not the container.
run_as_service "$outside"
until curl -fs -o /dev/null "http://127.0.0.1:$outside_port/healthz"; do sleep 0.01; done
rate() { wrk -t2 -c16 -d"${seconds}s" "http://127.0.0.1:$1/home.json" | awk '/Requests\/sec/ { print $2 }'; }
# Each round measures the three in another order (the machine's rate drifts within a round) and
# gives its own ratios; the figures are the medians over the rounds.
inside_rates=()
outside_rates=()
host_rates=()
inside_ratios=()
host_ratios=()
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
for round in $(seq "$rounds"); do
    case $((round % 3)) in
        1) order="outside inside host" ;;
        2) order="inside host outside" ;;
        0) order="host outside inside" ;;
    esac
    for which in $order; do
        case $which in
            outside) outside_now=$(rate "$outside_port") ;;
            inside) inside_now=$(rate "$inside_port") ;;
            host) host_now=$(rate "$host_port") ;;
        esac
    done
    outside_rates+=("$outside_now")
    inside_rates+=("$inside_now")
    host_rates+=("$host_now")
    inside_ratios+=("$(ratio "$inside_now" "$outside_now")")
    host_ratios+=("$(ratio "$host_now" "$outside_now")")
done
inside=$(printf '%s\n' "${inside_rates[@]}" | median)
host=$(printf '%s\n' "${host_rates[@]}" | median)
outside_rate=$(printf '%s\n' "${outside_rates[@]}" | median)

{
    echo "| figure | value |"
    echo "|---|---|"
    echo "| image size (podman image inspect) | $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }') MiB) |"
    echo "| podman run to the first answer (median of 5) | $(printf '%s\n' "${starts[@]}" | median) s |"
    echo "| requests/s inside (-p 127.0.0.1:PORT:8080), median of $rounds | $inside |"
    echo "| requests/s outside, same program, median of $rounds | $outside_rate |"
    echo "| inside / outside, median of the rounds' ratios | $(printf '%s\n' "${inside_ratios[@]}" | median) (each round: ${inside_ratios[*]}) |"
    echo "| requests/s inside on the host's network (--network host), median of $rounds | $host |"
    echo "| inside on the host's network / outside, median of the rounds' ratios | $(printf '%s\n' "${host_ratios[@]}" | median) (each round: ${host_ratios[*]}) |"
    echo
    echo "(each round: wrk -t2 -c16 -d${seconds}s GET /home.json, counting; load average $(cut -d' ' -f1-3 /proc/loadavg))"
} >"$work/container.md"
mkdir -p "$build/bench"
cp "$work/container.md" "$build/bench/container.md"
cat "$build/bench/container.md"
(cd "$source_dir" && python3 bench/figures.py container "$build/bench/container.md")
