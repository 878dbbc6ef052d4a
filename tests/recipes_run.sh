#!/usr/bin/env bash
# Every fenced block of README.md and docs/*.md is a recipe that an e2e script takes from the
# Markdown (a `<!-- recipe: NAME -->` line before it, NAME named in tests/e2e/), or one of the
# few blocks below that cannot run as they stand, so a new block cannot go untested unseen.
#
#   recipes_run.sh SOURCE_DIR
set -euo pipefail
cd "$1"
# The first line of each block left alone, and why.
not_run=(
    # Serves until Ctrl-C, and the next line is the test command itself.
    'scripts/demo.sh    # installs what is missing, builds, serves a demo page at http://127.0.0.1:8080/'
    # A grammar; the switches are in the table after it.
    'wickerbell [switches] NAME'
    # The benchmark: minutes of timing, which the tests leave to bench/.
    'bench/run.sh              # installs hyperfine, wrk, valgrind, gnuplot, lighttpd where missing'
)
status=0
while IFS=: read -r file line name; do
    if [ -z "$name" ]; then
        first=$(sed -n "$((line + 1))p" "$file" | sed 's/^ *//')
        printf '%s\n' "${not_run[@]}" | grep -qxF -- "$first" && continue
        echo "FAIL: $file:$line: a block with no recipe line before it: $first"
        status=1
    elif ! grep -qwF -- "$name" tests/e2e/*.sh; then
        echo "FAIL: $file:$line: no script in tests/e2e runs the recipe $name"
        status=1
    fi
done < <(for f in README.md docs/*.md; do
    awk -v file="$f" '
        { line = $0; sub(/^ +/, "", line) }
        line ~ /^<!-- recipe: .* -->$/ { name = line; sub(/^<!-- recipe: /, "", name); sub(/ -->$/, "", name); at = NR; next }
        /^ *```/ { inside = !inside; if (inside) print file ":" NR ":" (at == NR - 1 ? name : "") }
    ' "$f"
done)
[ "$status" -eq 0 ] && echo "ok: every block of README.md and docs/ is run by a test or listed here"
exit "$status"
