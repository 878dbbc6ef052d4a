#!/usr/bin/env bash
# The layers hold: a folder's sources include headers only from the folders its library links.
# The build links each layer only to those below it; this catches an include that would tie a
# layer to one above it before anyone links the two.
#
#   layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"

# layer: the folders it may include from (itself always).
declare -A allowed=(
    [platform]=""
    [cgi]="platform"
    [datafile]="platform"
    [settings]="datafile platform"
    [counter]="store visitors settings datafile cgi platform"
    [store]="settings datafile platform"
    [web]="counter store visitors render settings datafile cgi platform"
    [admin]="store settings datafile platform"
    [render]="platform"
    [visitors]="platform"
)

status=0
for layer in "${!allowed[@]}"; do
    [ -d "$layer" ] || continue
    while read -r file included; do
        folder=${included%%/*}
        [ "$folder" = "$layer" ] && continue
        [[ " ${allowed[$layer]} " == *" $folder "* ]] && continue
        echo "layer $layer: $file includes $included"
        status=1
    done < <(grep -Ho '^#include "[^"]*"' "$layer"/*.h "$layer"/*.cpp |
        sed 's/^\(.*\):#include "\(.*\)"$/\1 \2/')
done
[ "$status" -eq 0 ] && echo "ok: every layer includes only what is below it"
exit "$status"
