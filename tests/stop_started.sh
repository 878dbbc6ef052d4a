#!/usr/bin/env bash
# scripts/lib/site.sh's stop_started, which every server test calls before it removes its work
# folder: it returns only once each process it stopped has ended, its own children too, whether
# the process is a child of this shell or one that a daemon's double fork left to init. Each
# process here writes a last line after SIGTERM, as redis-server does; a removal that went before
# it would meet "Directory not empty".
#
#   stop_started.sh SOURCE_DIR
set -euo pipefail
source "$1/scripts/lib/site.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A process that writes LINE into FILE a moment after SIGTERM, and has a child of its own that
# does the same.
writes_last() {
    exec bash -c '
        trap "sleep 0.3; echo $2 >> $1; exit 0" TERM
        bash -c "trap \"sleep 0.3; echo $2-child >> $1; exit 0\" TERM; while :; do sleep 0.05; done" &
        echo started > $1.started
        while :; do sleep 0.05; done' _ "$1" "$2" 2>/dev/null
}
writes_last "$work/child.log" child &
child=$!
# A daemon's double fork: its pid is not this shell's child, as spawn-fcgi's responder is not.
(writes_last "$work/daemon.log" daemon & echo $! > "$work/daemon.pid") 
for file in child.log daemon.log; do
    while [ ! -e "$work/$file.started" ]; do sleep 0.05; done
done
daemon=$(cat "$work/daemon.pid")
# Its child is there once the started mark is (it was forked before the mark was written).
stop_started "$child" "$daemon"
for name in child daemon; do
    [ "$(sort "$work/$name.log" 2>/dev/null | tr '\n' ' ')" = "$name $name-child " ] ||
        fail "stop_started returned before $name and its child had written their last lines: $(cat "$work/$name.log" 2>/dev/null)"
done
ended "$child" && ended "$daemon" || fail "a stopped process is still running"
echo "ok: stop_started waits for its processes, their children and a daemon's"
