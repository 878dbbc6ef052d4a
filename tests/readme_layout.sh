#!/usr/bin/env bash
# The README's Layout section names every folder of the source tree, so a new one cannot go
# undescribed.
#
#   readme_layout.sh SOURCE_DIR
set -euo pipefail
cd "$1"
layout=$(sed -n '/^## Layout$/,/^## /p' README.md)
[ -n "$layout" ] || { echo "FAIL: README.md has no Layout section"; exit 1; }
status=0
for folder in */; do
    case "$folder" in build/ | build-*/) continue ;; esac  # build folders (.gitignore)
    [[ $layout == *"\`$folder\`"* ]] || { echo "FAIL: the Layout section does not name $folder"; status=1; }
done
[ "$status" -eq 0 ] && echo "ok: the Layout section names every folder"
exit "$status"
