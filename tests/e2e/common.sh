# The start the server tests and the benches that run servers share: the site helpers, a check
# for the tools a test needs (it fails, naming the package, when one is missing), a work folder
# that goes at the end with every process started into `pids`, `fail`, `wait_for`,
# `create_home` and `check_page`.
#
#   source "$(dirname "$0")/common.sh" TOOL...
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/site.sh"
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"

need_tools "$@"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
    stop_started "${pids[@]}"
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Ends the test, with the tail of every log the servers wrote.
fail() {
    echo "FAIL: $*"
    for log in "$work"/logs/* "$work"/*/logs/*; do
        [ -s "$log" ] && { echo "== $log"; tail -n 20 "$log"; }
    done
    exit 1
}

wait_for() {
    for _ in $(seq 100); do curl -fs -o /dev/null "$1" && return 0; sleep 0.1; done
    fail "nothing answers at $1"
}

# create_home ROOT: the owner creates the counter "home" with $bin/wickerbell, and lets the
# server's user write the data file; the web only counts.
create_home() {
    WICKERBELL_INI="$1/Wickerbell.INI" "$bin/wickerbell" /s home >/dev/null
    chmod 666 "$1/data/counter.dat"
}

# The count of the counter with id="home" (its digit images read left to right), or of a
# plain-digit answer.
count_of() {
    tr '\n' ' ' | sed 's/.*id="home">//; s/<\/p>.*//; s/.*content="https[^>]*>//' |
        grep -o 'digits/[0-9]a\.gif\|^ *[0-9][0-9]*' | tr -dc '0-9'
}

# check_page NAME URL BASE: five views, the fragment in each and its count one more each time;
# each digit image the last names answers a GIF at BASE.
check_page() {
    local name=$1 url=$2 base=$3 previous="" page count image
    for fetch in 1 2 3 4 5; do
        page=$(curl -fsS "$url") || fail "$name: fetch $fetch of $url"
        grep -q '<META name="description" content="Wickerbell by Hollowmere">' <<<"$page" ||
            fail "$name: no fragment in $url: $page"
        count=$(count_of <<<"$page")
        [ -n "$count" ] || fail "$name: no count in $url: $page"
        if [ -n "$previous" ] && [ "$count" -ne $((previous + 1)) ]; then
            fail "$name: count went from $previous to $count"
        fi
        previous=$count
    done
    for image in $(grep -o 'SRC="[^"]*"' <<<"$page" | sed 's/SRC="//; s/"//' | sort -u); do
        [ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$base$image")" = "200 image/gif" ] ||
            fail "$name: $image is not served as a GIF"
    done
    echo "ok: $name $url counted to $count"
}
