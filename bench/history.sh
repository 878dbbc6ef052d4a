#!/usr/bin/env bash
# A hit that keeps its day against the same hit with History=off, per view (`wickerbell`
# started once per hit, rounds alternating, ratio in one run), the system calls each adds
# (strace -c), and a site of 1,000,000 counters: the history file's size and a hit on the last
# counter. Results in OUT_DIR/history.txt.
#
#   bench/history.sh [OUT_DIR]   BENCH_RUNS=2000 runs a round, BENCH_ROUNDS=5, BENCH_BUILD=build
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/bench}" && cd "${1:-build/bench}" && pwd)
runs=${BENCH_RUNS:-2000}
rounds=${BENCH_ROUNDS:-5}
build=${BENCH_BUILD:-build}

scripts/install-deps.sh strace
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target wickerbell >/dev/null
bin=$PWD/$build/wickerbell

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/on" "$work/off"
printf '[Wickerbell]\nDataPath=%s/on/\n' "$work" >"$work/on.ini"
printf '[Wickerbell]\nDataPath=%s/off/\nHistory=off\n' "$work" >"$work/off.ini"
# TZ as a web server's environment usually lacks it: the local time zone is read from the system.
for site in on off; do WICKERBELL_INI=$work/$site.ini "$bin" /t home >/dev/null; done

python3 - "$bin" "$work/on.ini" "$work/off.ini" "$runs" "$rounds" <<'PY' | tee "$out/history.txt"
import os, statistics, sys, time
binary, on, off, runs, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
null = os.open(os.devnull, os.O_RDWR)
actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)]
def one_run(ini):
    start = time.perf_counter()
    pid = os.posix_spawn(binary, [binary, "/t", "home"], {"WICKERBELL_INI": ini},
                         file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("a run failed: %d" % status)
    cpu["on" if ini == on else "off"].append(usage.ru_utime + usage.ru_stime)
    return time.perf_counter() - start
cpu = {"on": [], "off": []}
result = {"on": [], "off": []}
for _ in range(rounds):
    # Runs alternate within a round, so both sites meet the same load from moment to moment.
    times = {"on": [], "off": []}
    for _ in range(runs):
        times["off"].append(one_run(off))
        times["on"].append(one_run(on))
    for site in times:
        result[site].append(statistics.median(times[site]))
m_on, m_off = statistics.median(result["on"]), statistics.median(result["off"])
print("per view, median of %d rounds of %d runs: History=on %.1f us, History=off %.1f us, ratio %.3f"
      % (rounds, runs, m_on * 1e6, m_off * 1e6, m_on / m_off))
c_on, c_off = sum(cpu["on"]) / len(cpu["on"]), sum(cpu["off"]) / len(cpu["off"])
print("processor time of a run (user + system, mean): History=on %.1f us, History=off %.1f us, ratio %.3f"
      % (c_on * 1e6, c_off * 1e6, c_on / c_off))
PY

for site in on off; do
    WICKERBELL_INI=$work/$site.ini strace -c -o "$work/$site.strace" "$bin" /t home >/dev/null
    echo "system calls of one hit, History=$site: $(awk '$NF == "total" {print $4}' "$work/$site.strace")" |
        tee -a "$out/history.txt"
done
WICKERBELL_INI=$work/on.ini strace -o "$work/on.trace" "$bin" /t home >/dev/null
WICKERBELL_INI=$work/off.ini strace -o "$work/off.trace" "$bin" /t home >/dev/null
echo "calls History=on adds: $(diff <(sed 's/(.*//' "$work/off.trace") <(sed 's/(.*//' "$work/on.trace") |
    sed -n 's/^> //p' | sort | uniq -c | awk '{printf "%s %s, ", $1, $2}')" | tee -a "$out/history.txt"

# 1,000,000 counters: counter.dat written directly (64-byte records), then hits on the last one,
# alternating History=on and off on the very same file (two copies of 64 MB read at different
# speeds here, which hid what the history itself adds).
python3 - "$work/on/counter.dat" <<'PY'
import struct, sys
with open(sys.argv[1], "wb") as f:
    for i in range(1000000):
        f.write(("C%d" % i).ljust(50).encode() + struct.pack("<i", 1) + b"07-04-1998")
PY
rm -f "$work/on/history.dat"
printf '[Wickerbell]\nDataPath=%s/on/\nHistory=off\n' "$work" >"$work/on-off.ini"
for attempt in first second third; do
    for site in on on-off; do
        start=$(date +%s%N)
        WICKERBELL_INI=$work/$site.ini "$bin" /t C999999 >/dev/null
        echo "1,000,000 counters, History=${site#on-}, $attempt hit on the last: $(( ($(date +%s%N) - start) / 1000 )) us" |
            tee -a "$out/history.txt"
    done
done
echo "history.dat: $(stat -c %s "$work/on/history.dat") bytes long, $(du -k "$work/on/history.dat" | cut -f1) KiB on disk" |
    tee -a "$out/history.txt"
python3 bench/figures.py history "$out/history.txt"
