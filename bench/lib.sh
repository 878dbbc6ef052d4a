# The arithmetic of the bench scripts' figures.
#
#   source bench/lib.sh

# seconds COMMAND...: the wall time COMMAND took, in seconds (its output dropped).
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    python3 -c "print($end - $start)"
}

# median: the middle of the numbers on standard input, one a line (of an even count, the lower).
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
