# The start the server tests share: the site helpers, a check for the tools a test needs (it
# fails, naming the package, when one is missing), a work folder that goes at the end with every
# process started into `pids`, and `fail` and `wait_for`.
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
