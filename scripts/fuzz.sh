#!/usr/bin/env bash
# A bounded fuzz run: each target for FUZZ_SECONDS (default 60) under libFuzzer with ASan and
# UBSan, starting from the seed corpus in fuzz/corpus. New inputs go to build-fuzz/corpus, so
# the repository's corpus changes only when you copy a finding there yourself.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-60}

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWICKERBELL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"

for target in profile arguments form data_file badge; do
    work="build-fuzz/corpus/$target"
    mkdir -p "$work"
    echo "== fuzz_$target for ${seconds}s"
    build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/crash-$target-" "$work" "fuzz/corpus/$target" 2>&1 |
        grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|Done)" || true
    if ls build-fuzz/crash-$target-* >/dev/null 2>&1; then
        echo "fuzz_$target found a crash: $(ls build-fuzz/crash-$target-*)"
        exit 1
    fi
done
echo "no crashes"
