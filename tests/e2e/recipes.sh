# The recipes of README.md and docs/, taken from the Markdown itself, so that a test runs what a
# reader copies and the two cannot drift apart. A recipe is the fenced block right after a
# comment line `<!-- recipe: NAME -->` (invisible on the rendered page).
#
#   source "$(dirname "$0")/recipes.sh"; recipe FILE NAME > block

# Prints the block named NAME in FILE; fails, naming both, when there is none or it is empty.
recipe() {
    local file=$1 name=$2 text
    text=$(awk -v name="$name" '
        { line = $0; sub(/^ +/, "", line) }
        line == "<!-- recipe: " name " -->" { found = 1; next }
        found == 1 && /^ *```/ { found = 2; next }
        found == 2 && /^ *```/ { exit }
        found == 2 { print }
        found == 1 && !/^ *$/ { exit }
    ' "$file")
    if [ -z "$text" ]; then
        echo "FAIL: $file has no recipe $name" >&2
        return 1
    fi
    # Blocks inside a numbered list are indented; the recipe is the text without that indent.
    local indent
    indent=$(printf '%s\n' "$text" | awk 'NF { match($0, /^ */); print RLENGTH; exit }')
    printf '%s\n' "$text" | sed -E "s/^ {0,$indent}//"
}
