#!/usr/bin/env bash
# tests/layers.sh refuses what it must: a layer including a header of a folder it does not link,
# and one including a header outside its "only" list; and passes the same tree without them.
set -euo pipefail
check=$(dirname "$0")/layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/low "$tree"/store "$tree"/admin
printf '#pragma once\n' >"$tree"/low/low.h
printf '#pragma once\n' >"$tree"/store/counter_store.h
printf '#pragma once\n' >"$tree"/store/redis_store.h
printf '#include "low/low.h"\n' >"$tree"/low/low.cpp
printf '#include "store/redis_store.h"\n' >"$tree"/store/redis_store.cpp
printf '#include "admin/ok.h"\n' >"$tree"/admin/ok.h
printf '#include "store/counter_store.h"\n#include "low/low.h"\n' >"$tree"/admin/ok.cpp
printf 'low: \nstore: low\nadmin: store low\nadmin only: store/counter_store.h\n' >"$tree"/layers.txt

expect() {  # expect pass|fail WHAT
    local got=pass
    bash "$check" "$tree" "$tree"/layers.txt >"$tree"/out 2>&1 || got=fail
    if [ "$got" != "$1" ]; then
        echo "FAIL: $2: expected $1, got $got"; cat "$tree"/out; exit 1
    fi
}
expect pass "the interface header and a linked layer"
printf '#include "store/redis_store.h"\n' >"$tree"/admin/inside.cpp
expect fail "a store header outside the only list"
grep -q 'admin/inside.cpp includes store/redis_store.h' "$tree"/out ||
    { echo "FAIL: the refusal does not name the file"; cat "$tree"/out; exit 1; }
rm "$tree"/admin/inside.cpp
printf '#include "admin/ok.h"\n' >"$tree"/low/up.cpp
expect fail "a layer including one above it"
echo "ok: layers.sh refuses both"
