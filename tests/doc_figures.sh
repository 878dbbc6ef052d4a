#!/usr/bin/env bash
# The performance page's tables are written by the benches (bench/figures.py): every block of
# the page is written by a bench and every bench writes a block the page has, so a long run
# cannot end in a figure with nowhere to go; figures.py replaces its block alone; and every link
# into the page, or from it to another page's section, names a heading that exists.
#
#   doc_figures.sh SOURCE_DIR
set -euo pipefail
cd "$1"
status=0
fail() { echo "FAIL: $*"; status=1; }

page=docs/performance.md
blocks=$(sed -n 's/^<!-- figures: \(.*\) -->$/\1/p' "$page" | sort)
[ -n "$blocks" ] || fail "$page has no figures block"
[ "$(grep -c '^<!-- figures: ' "$page")" -eq "$(grep -cx '<!-- /figures -->' "$page")" ] ||
    fail "$page: a figures block without its end line, or an end line without its block"
writers=$(grep -ho 'bench/figures.py [a-z-]*' bench/*.sh | cut -d' ' -f2 | sort)
[ -z "$(uniq -d <<<"$writers")" ] || fail "blocks written by two benches: $(uniq -d <<<"$writers")"
for name in $(comm -23 <(echo "$blocks") <(echo "$writers")); do
    fail "no bench writes the block $name of $page"
done
for name in $(comm -13 <(echo "$blocks") <(echo "$writers")); do
    fail "a bench writes the block $name, which $page does not have"
done

# figures.py on a page of two blocks: the named one takes the figures and the line of the
# machine, everything else stays byte for byte; a page without the block is left alone.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '# T\n\n<!-- figures: one -->\nold one\n<!-- /figures -->\n\ntext | kept\n\n<!-- figures: two -->\nold two\n<!-- /figures -->\n' \
    >"$work/page.md"
cp "$work/page.md" "$work/before.md"
printf '| a | b |\n|---|---|\n| 1 | 2 |\n' >"$work/rows.md"
printf 'rate 12\n\nlost 0\n' >"$work/rows.txt"
python3 bench/figures.py two "$work/rows.md" "$work/page.md" >/dev/null
python3 bench/figures.py one "$work/rows.txt" "$work/page.md" >/dev/null
python3 - "$work/page.md" <<'PY' || status=1
import re, sys
text = open(sys.argv[1]).read()
expected = re.compile(
    r"# T\n\n<!-- figures: one -->\n    rate 12\n\n    lost 0\n\nMeasured [^\n]+ cores[^\n]+load "
    r"average [^\n]+\n<!-- /figures -->\n\ntext \| kept\n\n<!-- figures: two -->\n\| a \| b \|\n"
    r"\|---\|---\|\n\| 1 \| 2 \|\n\nMeasured [^\n]+\n<!-- /figures -->\n\Z")
if not expected.match(text):
    print("FAIL: figures.py wrote otherwise than expected:\n" + text)
    sys.exit(1)
PY
cp "$work/before.md" "$work/page.md"
if python3 bench/figures.py three "$work/rows.md" "$work/page.md" 2>/dev/null; then
    fail "figures.py wrote a block the page does not have"
fi
cmp -s "$work/before.md" "$work/page.md" || fail "figures.py changed a page without the block"

# Links into the performance page, and from it, name headings that exist (GitHub's anchors).
python3 - <<'PY' || status=1
import glob, os, re, sys

def anchors(path):
    found = set()
    for line in open(path):
        heading = re.match(r"#+ (.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found

bad = 0
for source in ["README.md"] + sorted(glob.glob("docs/*.md")):
    for target, anchor in re.findall(r"\]\(([\w./-]*\.md)?#([\w-]+)\)", open(source).read()):
        target_path = os.path.normpath(os.path.join(os.path.dirname(source), target)) if target else source
        involves_page = source == "docs/performance.md" or target_path == "docs/performance.md"
        if involves_page and anchor not in anchors(target_path):
            print(f"FAIL: {source}: the link to {target_path}#{anchor} names no heading")
            bad = 1
sys.exit(bad)
PY
[ "$status" -eq 0 ] && echo "ok: the performance page's blocks, their writers and its links agree"
exit "$status"
