# The looks gallery: one page showing every badge style, colour group, digit theme, dark mode and
# number format side by side, every image straight from wickerbell-http (as a page on another
# host shows it). The images ask with count=0, so looking at the gallery counts nothing.
#
#   source scripts/lib/gallery.sh; write_gallery ROOT HTTP_PORT BIN_DIR
# Writes ROOT/www/gallery.html and creates the counter "gallery" (12345 hits) when missing.
# Each <img> carries data-height (the height its style must have), for digits and GIFs
# data-width (5 + 18 per digit + 5), and data-scheme "auto" when it follows the page's colour
# scheme (else "fixed").

gallery_styles=(badge flat flat-square plastic for-the-badge)
gallery_colors=(brightgreen green yellowgreen yellow orange red blue lightgrey grey
                success important critical informational inactive 1e90ff %23f0c 333)
gallery_themes=(amber green red blue white lcd)

# gallery_img QUERY HEIGHT WIDTH SCHEME EXT: one figure, its caption the query as typed.
gallery_img() {
    local query=$1 height=$2 width=$3 scheme=$4 ext=${5:-svg}
    local caption=${query//&/&amp;}
    printf '<figure><img alt="count" src="%s/gallery.%s?count=0&amp;%s" data-height="%s"' \
        "$gallery_base" "$ext" "$caption" "$height"
    [ -n "$width" ] && printf ' data-width="%s"' "$width"
    printf ' data-scheme="%s"><figcaption>%s.%s?%s</figcaption></figure>\n' "$scheme" gallery "$ext" "$caption"
}

write_gallery() {
    local root=$1 http_port=$2 bin=$3 style color theme mode format height scheme
    gallery_base="http://127.0.0.1:$http_port"
    WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" show gallery >/dev/null 2>&1 ||
        WICKERBELL_INI="$root/Wickerbell.INI" "$bin/wickerbell-admin" set gallery 12345 >/dev/null
    {
        cat <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Wickerbell looks</title>
<meta name="color-scheme" content="light dark">
<style>
body { font: 13px sans-serif; margin: 16px; background: Canvas; color: CanvasText; }
section { display: flex; flex-wrap: wrap; gap: 10px 18px; align-items: end; margin-bottom: 14px; }
img { background: #7f7f7f; } /* the same behind every image in both schemes */
figure { margin: 0; } figcaption { font: 10px monospace; opacity: .7; }
h2 { font-size: 14px; margin: 10px 0 6px; }
</style></head><body>
<h1 style="font-size:18px">Wickerbell looks</h1>
HTML
        echo '<h2>Badge styles (style=)</h2><section id="styles">'
        for style in "${gallery_styles[@]}"; do
            height=20
            [ "$style" = for-the-badge ] && height=28
            gallery_img "style=$style" "$height" "" "$([ "$style" = badge ] && echo fixed || echo auto)"
        done
        echo '</section><h2>Colours (color= and labelColor=)</h2><section id="colours">'
        for color in "${gallery_colors[@]}"; do
            gallery_img "style=flat&color=$color&label=$color" 20 "" auto
        done
        gallery_img "style=flat&labelColor=informational&color=lightgrey" 20 "" fixed
        gallery_img "style=plastic&labelColor=fff&color=000" 20 "" fixed
        echo '</section><h2>Digit themes (theme=), SVG and GIF</h2><section id="themes">'
        for theme in "${gallery_themes[@]}"; do
            scheme=fixed
            [ "$theme" = lcd ] && scheme=auto
            gallery_img "theme=$theme" 28 100 "$scheme"
            gallery_img "theme=$theme" 28 100 fixed gif
        done
        echo '</section><h2>Dark pages (darkmode=)</h2><section id="dark">'
        for mode in auto 0 1; do
            scheme=fixed
            [ "$mode" = auto ] && scheme=auto
            gallery_img "style=flat&darkmode=$mode" 20 "" "$scheme"
            gallery_img "style=for-the-badge&darkmode=$mode" 28 "" "$scheme"
            gallery_img "theme=lcd&darkmode=$mode" 28 100 "$scheme"
        done
        echo '</section><h2>Numbers (format= and digits=)</h2><section id="numbers">'
        for format in plain comma short; do
            gallery_img "style=flat&format=$format" 20 "" auto
        done
        gallery_img "digits=8&theme=green" 28 154 fixed
        gallery_img "digits=8&theme=green" 28 154 fixed gif
        echo '</section></body></html>'
    } > "$root/www/gallery.html"
}
