#!/usr/bin/env bash
# The layers hold: a folder's sources include headers only from the folders its library links.
# The build links each layer only to those below it; this catches an include that would tie a
# layer to one above it before anyone links the two.
#
#   layers.sh SOURCE_DIR LAYERS_FILE
#
# LAYERS_FILE is the build's layers.txt, which CMake writes from the wickerbell_layer() calls:
# "folder: folders of the layers it links", one line per layer (a folder of several layers, as
# web/, may include what any of them links), and "folder only: headers" where a layer may
# include just those headers of their folders (the admin tool: the store's interface, not its
# insides; the visitor filter: the store pool and the Redis connection a store lends).
set -euo pipefail
layers=$(realpath "$2")
cd "$1"

# layer: the folders it may include from (itself always).
declare -A allowed=() only=()
while read -r folder linked; do
    case "$folder" in '' | '#'*) continue ;; esac
    if [[ "$linked" == "only: "* ]]; then
        only[$folder]+=" ${linked#only: }"
        continue
    fi
    allowed[${folder%:}]+=" $linked"
done <"$layers"
[ "${#allowed[@]}" -gt 0 ] || { echo "FAIL: no layers in $layers"; exit 1; }

status=0
for layer in "${!allowed[@]}"; do
    [ -d "$layer" ] || { echo "FAIL: $layers names $layer, which is no folder"; status=1; continue; }
    while read -r file included; do
        folder=${included%%/*}
        [ "$folder" = "$layer" ] && continue
        if [[ " ${allowed[$layer]} " != *" $folder "* ]]; then
            echo "layer $layer: $file includes $included"
            status=1
            continue
        fi
        restricted="${only[$layer]:-} "
        if [[ "$restricted" == *" $folder/"* && "$restricted" != *" $included "* ]]; then
            echo "layer $layer: $file includes $included, not one of the headers of $folder/ it may"
            status=1
        fi
    done < <(grep -Ho '^#include "[^"]*"' "$layer"/*.h "$layer"/*.cpp |
        sed 's/^\(.*\):#include "\(.*\)"$/\1 \2/')
done
[ "$status" -eq 0 ] && echo "ok: every layer includes only what is below it"
exit "$status"
