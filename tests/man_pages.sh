#!/usr/bin/env bash
# The manual pages keep up with the programs: every command and option that a program's --help
# names (and, for wickerbell-admin, each command's own --help) is in its manual page, and the
# pages of the resident programs name every look option of the README's Looks table, every
# visitor setting of its recipe, the chart and the stats page.
#
#   man_pages.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
status=0
missing() { echo "FAIL: $1(1) does not name $2 (in packaging/man/$1.1)"; status=1; }

# The page's text as a reader sees the words: groff's escaped hyphens and font changes undone.
page_text() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(em/-/g' "$source_dir/packaging/man/$1.1"; }

# Every --option in TEXT, once each.
options_in() { grep -oE -- '--[a-z][a-z-]*[a-z]' <<<"$1" | sort -u; }

check_named() {
    local program=$1 words=$2 text word
    text=$(page_text "$program")
    for word in $words; do
        grep -qF -- "$word" <<<"$text" || missing "$program" "$word"
    done
}

for program in wickerbell-admin wickerbell-http wickerbell-fcgi; do
    [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
    help=$("$bin/$program" --help 2>&1) || true
    [ -n "$help" ] || { echo "FAIL: $program --help printed nothing"; status=1; continue; }
    if [ "$program" = wickerbell-admin ]; then
        commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF { print $1 }')
        [ -n "$commands" ] || { echo "FAIL: wickerbell-admin --help lists no commands"; status=1; }
        for command in $commands; do
            # A command is the first word of its own entry: .B check, .BI history " name" ...
            # The page read whole first: grep -q leaves at the first match, and under pipefail the
            # SIGPIPE a longer page then gives sed would read as a missing command.
            grep -qE "^\.B[IR]? $command( |\$)" <<<"$(page_text "$program")" || missing "$program" "$command"
            help+=$'\n'$("$bin/$program" "$command" --help 2>&1 || true)
        done
    fi
    check_named "$program" "$(options_in "$help")"
done

# What the resident programs answer and the settings that change it, as the README lists them.
readme=$source_dir/README.md
looks=$(sed -n '/^## Looks$/,/^## /p' "$readme" | grep -oE '^\| `[a-zA-Z]+=`' | grep -oE '[a-zA-Z]+=')
settings=$(source "$source_dir/tests/e2e/recipes.sh" && recipe "$readme" visitor-settings |
    grep -oE '^[A-Za-z]+=')
[ "$(wc -w <<<"$looks")" -ge 8 ] || { echo "FAIL: the README's Looks table gave: $looks"; exit 1; }
[ "$(wc -w <<<"$settings")" -ge 4 ] || { echo "FAIL: the README's visitor settings gave: $settings"; exit 1; }
for program in wickerbell-http wickerbell-fcgi; do
    check_named "$program" "$looks $settings .chart.svg /stats StatsPage=on"
done
[ "$status" -eq 0 ] && echo "ok: the manual pages name every command and option --help names, the looks and the visitor settings"
exit "$status"
