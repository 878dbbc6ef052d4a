#!/usr/bin/env bash
# The looks gallery of the demo: the page from lighttpd, every image from wickerbell-http, opened
# in headless Chromium (Playwright) in the light and the dark colour scheme (gallery.cjs). Also
# fetches every example of the README's Looks section from the same wickerbell-http and checks it
# with xmllint, and that looking at it all counted nothing.
#
#   gallery.sh BIN_DIR OUT_DIR   screenshots in OUT_DIR/gallery-light.png and gallery-dark.png;
#                                fails when Chromium, node, lighttpd, curl or xmllint is missing
set -euo pipefail
bin=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh" /usr/bin/chromium node lighttpd curl xmllint
source "$here/../../scripts/lib/gallery.sh"
# Chromium aborts its loads when network interfaces come and go: not beside podman (the image
# build here, the container tests by their ctest lock).
source "$here/built_image.sh"
wait_for_image_build
need_built "$bin/wickerbell-http"
playwright="$out/playwright"
[ -d "$playwright/node_modules/playwright-core" ] ||
    fail "Playwright is not installed: run scripts/install-playwright.sh $playwright"

root=$work
write_site "$root" "$bin"
port=$(free_port)
http_port=$(free_port)
write_lighttpd_conf "$root" "$port"
write_gallery "$root" "$http_port" "$bin"
WICKERBELL_INI="$root/Wickerbell.INI" lighttpd -D -f "$root/lighttpd.conf" &
pids+=($!)
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-http" --listen "127.0.0.1:$http_port" \
    2>"$root/logs/http.log" &
pids+=($!)
wait_for "http://127.0.0.1:$http_port/healthz"
wait_for "http://127.0.0.1:$port/gallery.html"

hits() { WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" show "$1" --csv | tail -n 1 | cut -d, -f2; }

node "$here/gallery.cjs" "$playwright" "http://127.0.0.1:$port/gallery.html" \
    "$out/gallery-light.png" "$out/gallery-dark.png" || fail "the gallery in Chromium"
[ "$(hits gallery)" = 12345 ] || fail "looking at the gallery counted: $(hits gallery)"

# The README's examples, as a page author copies them: each answers its image, well-formed.
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set mypage 1998 >/dev/null
examples=$(sed -n '/^## Looks$/,/^## /p' "$here/../../README.md" | grep -o 'src="[^"]*"' |
    sed 's/^src="//; s/"$//; s/&amp;/\&/g')
[ "$(wc -l <<<"$examples")" -ge 4 ] || fail "the README's Looks section shows no examples"
count=0
while read -r example; do
    local_url="http://127.0.0.1:$http_port/${example##*/}"
    status=$(curl -s -o "$work/example" -w '%{http_code} %{content_type}' "$local_url")
    case "$example" in
        *.gif*) want="200 image/gif" ;;
        *) want="200 image/svg+xml" ;;
    esac
    [ "$status" = "$want" ] || fail "README example $example answered $status"
    case "$example" in *.svg*) xmllint --noout "$work/example" || fail "README example $example" ;; esac
    count=$((count + 1))
done <<<"$examples"
[ "$(hits mypage)" = $((1998 + count)) ] || fail "the README examples counted $(hits mypage) from 1998"
# The README's first badge, shown on pages of either scheme (a project README on a code host),
# follows the viewer's scheme.
source "$here/recipes.sh"
badge=$(recipe "$here/../../README.md" readme-badge | sed -n 's|.*](https://[^/]*/\([^)]*\)).*|\1|p')
[ -n "$badge" ] || fail "the README's badge line names no path"
WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set home 7 >/dev/null
curl -fs "http://127.0.0.1:$http_port/$badge" | grep -q 'prefers-color-scheme:dark' ||
    fail "the README's badge $badge looks the same on a dark page"
echo "ok: the gallery in both schemes; $count README examples answered; the README's badge follows the page"
