#!/usr/bin/env bash
# Counters made by their first view (bench/web_create_bench.cpp), in one run on the data file:
#   - a view of an existing counter with WebCreate=on against WebCreate=off, in pairs run one
#     after the other, so that the machine's drift falls on both (target: at most 1.02);
#   - N views that each create a counter against N plain views of the same counters, in one
#     process (target: at most 2), several times over fresh sites, the median taken;
#   - 100,000 counters created from the web into one data file, then a view of the last one:
#     in the resident programs' process, and by wickerbell.cgi (a process per view, which
#     scans the file to the last record).
#
#   bench/web_create.sh [PAIRS] [HITS]     BENCH_BUILD=build, BENCH_CREATE=1000
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
pairs=${1:-7}
hits=${2:-200000}
create=${BENCH_CREATE:-1000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target web_create_bench wickerbell-admin wickerbell-cgi >/dev/null
source bench/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"
printf '[Wickerbell]\nDataPath=%s/data\nWebCreate=off\n' "$work" >"$work/off.ini"
printf '[Wickerbell]\nDataPath=%s/data\nWebCreate=on\n' "$work" >"$work/on.ini"
WICKERBELL_INI=$work/off.ini "$build/wickerbell-admin" set home 0 >/dev/null

ratios=()
"$build/web_create_bench" "$work/off.ini" existing "$hits" >/dev/null  # warm-up
for _ in $(seq "$pairs"); do
    on=$(seconds "$build/web_create_bench" "$work/on.ini" existing "$hits")
    off=$(seconds "$build/web_create_bench" "$work/off.ini" existing "$hits")
    ratios+=("$(python3 -c "print($on / $off)")")
    printf 'existing counter: on %.3f s, off %.3f s, ratio %s\n' "$on" "$off" "${ratios[-1]}"
done
printf 'median ratio (WebCreate=on / off) %.4f over %d pairs; target at most 1.02\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$pairs"
# The same in instructions (callgrind), which the machine's load does not move.
if command -v valgrind >/dev/null; then
    for mode in on off; do
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.$mode" \
            "$build/web_create_bench" "$work/$mode.ini" existing 20000 2>&1 | sed -n 's/.*Collected : //p' >"$work/ir.$mode"
    done
    echo "instructions of 20,000 views, WebCreate=on / off: $(python3 -c "print(round($(cat "$work/ir.on") / $(cat "$work/ir.off"), 4))")"
fi

# Creating views: the address of each its own, the limits above the views.
ratios=()
for _ in $(seq "$pairs"); do
    rm -rf "$work/new" && mkdir -p "$work/new/data"
    printf '[Wickerbell]\nDataPath=%s/new/data\nWebCreate=on\nWebCreateLimit=2000000\n' "$work" \
        >"$work/new.ini"
    line=$("$build/web_create_bench" "$work/new.ini" create "$create")
    echo "$line"
    ratios+=("$(sed 's/.*(ratio \([0-9.]*\)).*/\1/' <<<"$line")")
done
printf 'median ratio (creating / plain view) %.4f over %d sites of %d; target at most 2\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$pairs" "$create"

# The same by wickerbell.cgi, a process per view, in instructions (callgrind): a view that
# creates a counter in a site of $create against plain views of its first, middle and last
# counter (the scan to a counter's record is part of a plain view there).
if command -v valgrind >/dev/null; then
    rm -rf "$work/cgi" && mkdir -p "$work/cgi/data"
    printf '[Wickerbell]\nDataPath=%s/cgi/data\nWebCreate=on\nWebCreateLimit=2000000\n' "$work" \
        >"$work/cgi.ini"
    seq 0 $((create - 1)) | sed 's/^/C/; s/$/,1/' >"$work/cgi.csv"
    WICKERBELL_INI=$work/cgi.ini "$build/wickerbell-admin" import "$work/cgi.csv" >/dev/null
    cgi_instructions() {
        env -i PATH=/usr/bin:/bin WICKERBELL_INI="$work/cgi.ini" REQUEST_METHOD=GET \
            PATH_INFO="/$1.json" REMOTE_ADDR="192.0.2.$2" \
            valgrind --tool=callgrind --callgrind-out-file="$work/cg.cgi" "$build/wickerbell.cgi" \
            2>&1 >/dev/null | sed -n 's/.*Collected : //p'
    }
    first=$(cgi_instructions C0 1)
    middle=$(cgi_instructions "C$((create / 2))" 2)
    last=$(cgi_instructions "C$((create - 1))" 3)
    creating=$(cgi_instructions NEW 4)
    echo "wickerbell.cgi, instructions: plain views $first (first), $middle (middle), $last (last);" \
        "a view that creates $creating; creating / middle $(python3 -c "print(round($creating / $middle, 2))"); target at most 2"
fi

rm -rf "$work/new" && mkdir -p "$work/new/data"
printf '[Wickerbell]\nDataPath=%s/new/data\nWebCreate=on\nWebCreateLimit=2000000\n' "$work" >"$work/new.ini"
"$build/web_create_bench" "$work/new.ini" create 100000
python3 - "$build/wickerbell.cgi" "$work/new.ini" <<'PY'
import os, statistics, subprocess, sys, time
cgi, ini = sys.argv[1:]
env = {"WICKERBELL_INI": ini, "REQUEST_METHOD": "GET", "PATH_INFO": "/b-99999.json",
       "REMOTE_ADDR": "192.0.2.1"}
times = []
for _ in range(200):
    start = time.perf_counter()
    out = subprocess.run([cgi], env=env, capture_output=True, check=True).stdout
    times.append(time.perf_counter() - start)
assert b'"name":"B-99999"' in out, out
print(f"wickerbell.cgi, a view of the last of 100,000 counters made from the web: "
      f"median {statistics.median(times) * 1000:.3f} ms over 200 runs")
PY
