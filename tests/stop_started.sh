#!/usr/bin/env bash
# scripts/lib/site.sh's stop_started, which every server test calls before it removes its work
# folder: it returns only once each process it stopped has ended, its own children too, whether
# the process is a child of this shell or one that a daemon's double fork left to init, and
# whether it has children or none. Each process here writes a last line after SIGTERM, as
# redis-server does; a removal that went before it would meet "Directory not empty".
#
#   stop_started.sh SOURCE_DIR
set -euo pipefail
source "$1/scripts/lib/site.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A process with no children that writes NAME into FILE a moment after SIGTERM.
lone() {
    exec python3 -c '
import signal, sys, time
def last_line(*_):
    time.sleep(0.3)
    open(sys.argv[1], "a").write(sys.argv[2] + "\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, last_line)
open(sys.argv[1] + ".started", "w").close()
while True:
    signal.pause()
' "$1" "$2"
}

# A process that writes NAME into FILE a moment after SIGTERM, with a child that does the same.
with_child() {
    lone "$1" "$2-child" &
    local child=$!
    while [ ! -e "$1.started" ]; do sleep 0.05; done
    rm "$1.started"
    trap 'sleep 0.3; echo "$2" >> "$1"; wait; exit 0' TERM
    touch "$1.started"
    wait "$child" || true
    wait "$child" || true
}

lone "$work/lone.log" lone &
alone=$!
with_child "$work/child.log" child 2>/dev/null &
child=$!
# A daemon's double fork: its pid is not this shell's child, as spawn-fcgi's responder is not.
(with_child "$work/daemon.log" daemon 2>/dev/null & echo $! > "$work/daemon.pid")
for name in lone child daemon; do
    while [ ! -e "$work/$name.log.started" ]; do sleep 0.05; done
done
daemon=$(cat "$work/daemon.pid")
stop_started "$alone" "$child" "$daemon"
[ "$(cat "$work/lone.log" 2>/dev/null)" = lone ] ||
    fail "stop_started returned before a process without children had written its last line"
for name in child daemon; do
    [ "$(sort "$work/$name.log" 2>/dev/null | tr '\n' ' ')" = "$name $name-child " ] ||
        fail "stop_started returned before $name and its child had written their last lines: $(cat "$work/$name.log" 2>/dev/null)"
done
ended "$alone" && ended "$child" && ended "$daemon" || fail "a stopped process is still running"
echo "ok: stop_started waits for its processes, their children and a daemon's"
