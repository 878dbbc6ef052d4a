#!/usr/bin/env bash
# The programs started per view keep the code a plain hit runs together at the start of their
# code (the layout the build writes with tools/hit_layout.cpp), and the code it never runs
# (Redis, libsodium, giflib) out of it, so that a start touches few 64 KiB stretches of the file.
#
#   hit_layout.sh BIN_DIR
set -euo pipefail
bin=$1
fail() { echo "FAIL: $*"; exit 1; }

# Start and end of the section holding the hit's code, in hex without 0x.
hit_section() {
    readelf -SW "$1" | sed -n 's/.* \.text\.hit *PROGBITS *\([0-9a-f]*\) [0-9a-f]* \([0-9a-f]*\) .*/\1 \2/p'
}
# Every address of a defined function named NAME, or starting with NAME where it ends in "(" (clones such as
# "[clone .cold]", the error paths laid out apart on purpose, left out).
addresses() {
    nm -C --defined-only "$1" | awk -v name="$2" '
        function named(full) {
            return full == name || (substr(name, length(name)) == "(" && index(full, name) == 1)
        }
        ($2 == "T" || $2 == "t" || $2 == "W") && named(substr($0, index($0, $3))) &&
        $0 !~ /\[clone/ { print $1 }'
}
#   check BINARY INSIDE|OUTSIDE NAME...
check() {
    local binary=$1 where=$2 start size address inside
    shift 2
    read -r start size < <(hit_section "$binary") || fail "$binary has no .text.hit section"
    [ -n "$start" ] || fail "$binary has no .text.hit section"
    for name in "$@"; do
        local found=0
        for address in $(addresses "$binary" "$name"); do
            found=1
            inside=no
            if (( 16#$address >= 16#$start && 16#$address < 16#$start + 16#$size )); then inside=yes; fi
            if [ "$where" = INSIDE ] && [ $inside = no ]; then
                fail "$(basename "$binary"): $name at $address is outside the hit's code"
            fi
            if [ "$where" = OUTSIDE ] && [ $inside = yes ]; then
                fail "$(basename "$binary"): $name at $address is among the hit's code"
            fi
        done
        [ $found = 1 ] || fail "$(basename "$binary") has no function $name"
    done
}

hit=(main __libc_start_main malloc "wickerbell::AnswerCounter(" "wickerbell::DataFileStore::Hit("
     "wickerbell::LoadSettings(" "wickerbell::StartProcess(")
cold=("wickerbell::RedisStore::Hit(" redisBufferRead crypto_shorthash)
check "$bin/wickerbell" INSIDE "${hit[@]}" "wickerbell::RunCounter("
check "$bin/wickerbell" OUTSIDE "${cold[@]}"
check "$bin/wickerbell.cgi" INSIDE "${hit[@]}" "wickerbell::AnswerWebRequest("
check "$bin/wickerbell.cgi" OUTSIDE "${cold[@]}" EGifOpen
echo "ok: the hit's code lies together in both programs, Redis, libsodium and giflib apart"
