#!/usr/bin/env bash
# Builds the counter and the floor, measures, and prints the table of figures; results, the raw
# scaling data and the plot land in OUT_DIR (default build/bench), the tables in
# docs/performance.md (bench/figures.py).
#
#   bench/run.sh [OUT_DIR]       BENCH_RUNS=1000 by default
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"

scripts/install-deps.sh hyperfine wrk valgrind gnuplot-nox lighttpd time
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell >/dev/null
gcc -O2 -static bench/floor.c -o "$out/floor"

python3 bench/bench.py --binary build/wickerbell --floor "$out/floor" --out "$out" \
    --runs "${BENCH_RUNS:-1000}"
python3 bench/figures.py per-view "$out/results.md"
gnuplot -e "data='$out/scaling.dat'; out='$out/scaling.png'" bench/plot.gp
echo "plot: $out/scaling.png"

# wickerbell-admin on a live site: time, memory and hit waits per command.
cmake --build build -j "$(nproc)" --target wickerbell-admin >/dev/null
python3 bench/admin_bench.py --bin build --out "$out"
python3 bench/figures.py admin "$out/admin-results.md"
