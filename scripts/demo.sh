#!/usr/bin/env bash
# Builds the counter and runs it on a demo site inside build/demo: its own settings file and
# data folder, so nothing outside the build tree is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target wickerbell

demo="$PWD/build/demo"
mkdir -p "$demo/data"
cat > "$demo/Wickerbell.INI" <<INI
; Demo settings: the data file lives in build/demo/data.
[Wickerbell]
DataPath=$demo/data
GIFPath=/digits
INI
export WICKERBELL_INI="$demo/Wickerbell.INI"

{
    echo "<html><body><p>You are visitor number"
    build/wickerbell /d home
    echo "</p><p>Plain digits: $(build/wickerbell /t /i home)</p></body></html>"
} > "$demo/index.html"

echo "Settings:  $WICKERBELL_INI"
echo "Data file: $demo/data/counter.dat"
echo "Page:      $demo/index.html"
echo
cat "$demo/index.html"
echo
echo "The counter 'home' now stands at $(build/wickerbell /t /i home | tail -n 1); run this again to count another hit."
