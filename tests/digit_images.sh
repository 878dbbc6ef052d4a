#!/usr/bin/env bash
# Redraws the digit images into a temporary folder and compares them with the committed ones:
# tools/make_digits, the SVG and the GIF renderer share one drawing, and the committed images
# must stay byte for byte what it makes.
#
#   digit_images.sh MAKE_DIGITS_BINARY IMAGES_FOLDER
set -euo pipefail
tool=$1
committed=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" "$work"
status=0
for name in spacea 0a 1a 2a 3a 4a 5a 6a 7a 8a 9a; do
    cmp "$committed/$name.gif" "$work/$name.gif" || status=1
done
extra=$(cd "$work" && ls | grep -v -x -E '(spacea|[0-9]a)\.gif' || true)
if [ -n "$extra" ]; then
    echo "make_digits wrote files that are not committed: $extra"
    status=1
fi
[ "$status" -eq 0 ] && echo "11 digit images identical"
exit "$status"
