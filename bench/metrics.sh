#!/usr/bin/env bash
# A hit with the metrics on against one with them off (bench/metrics_bench.cpp), in pairs: each
# pair runs the two one after the other on the same data file, so that the machine's drift falls
# on both; prints each pair's ratio (on / off) and their median. The target: at most 1.02.
#
#   bench/metrics.sh [PAIRS] [HITS]     BENCH_BUILD=build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
pairs=${1:-7}
hits=${2:-200000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target metrics_bench wickerbell-admin >/dev/null
source bench/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"
printf '[Wickerbell]\nDataPath=%s/data\n' "$work" > "$work/Wickerbell.INI"
WICKERBELL_INI=$work/Wickerbell.INI "$build/wickerbell-admin" set home 0 >/dev/null
ratios=()
"$build/metrics_bench" "$work/Wickerbell.INI" off "$hits" >/dev/null  # warm-up
for _ in $(seq "$pairs"); do
    on=$(seconds "$build/metrics_bench" "$work/Wickerbell.INI" on "$hits")
    off=$(seconds "$build/metrics_bench" "$work/Wickerbell.INI" off "$hits")
    ratio=$(python3 -c "print($on / $off)")
    printf 'on %.3f s, off %.3f s, ratio %.4f\n' "$on" "$off" "$ratio"
    ratios+=("$ratio")
done
printf 'median ratio (on / off) %.4f over %d pairs; target at most 1.02\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$pairs"
