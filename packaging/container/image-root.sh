#!/usr/bin/env bash
# Lays out the files of the container image in a folder, the build context of the Containerfile:
# the statically linked wickerbell-http and wickerbell-admin of the build's image-programs target
# (stripped), the digit images, the example settings as /etc/wickerbell/Wickerbell.INI, the
# unprivileged user's passwd and group lines, and this machine's time-zone data (Debian's tzdata),
# so that TZ=Europe/Berlin gives that zone's days. No shared library, no shell, no package
# manager, no CA bundle. The Containerfile's build stage runs it; CONTEXT_DIR/root is the image's
# files, CONTEXT_DIR/data the seed of its data volume.
#
#   packaging/container/image-root.sh BUILD_DIR CONTEXT_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
build=$(cd "$1" && pwd)
context=$2
uid=10001

programs="$build/image-programs"
for program in wickerbell-http wickerbell-admin; do
    [ -x "$programs/$program" ] || {
        echo "image-root: $programs/$program is not built: packaging/container/microhttpd.sh PREFIX," \
            "then cmake -DWICKERBELL_IMAGE_MICROHTTPD=PREFIX and the target image-programs" >&2
        exit 1
    }
    # The image has no loader: a program that needs one would not start there. Read whole first:
    # a file readelf cannot read is no program, and grep -q must not cut readelf short.
    headers=$(readelf --program-headers "$programs/$program" 2>&1) || {
        echo "image-root: $programs/$program is no program: $headers" >&2
        exit 1
    }
    if grep -q INTERP <<< "$headers"; then
        echo "image-root: $programs/$program is not statically linked" >&2
        exit 1
    fi
done
rm -rf "$context"
mkdir -p "$context/root/usr/bin" "$context/root/etc/wickerbell" \
    "$context/root/usr/share/wickerbell/digits" "$context/data"
for program in wickerbell-http wickerbell-admin; do
    strip --strip-all -o "$context/root/usr/bin/$program" "$programs/$program"
done

cp "$source_dir"/images/*.gif "$context/root/usr/share/wickerbell/digits/"
cp "$source_dir/packaging/Wickerbell.INI.example" "$context/root/usr/share/wickerbell/"
cp "$source_dir/packaging/container/Wickerbell.INI" "$context/root/etc/wickerbell/Wickerbell.INI"
printf 'root:x:0:0::/:/nonexistent\nwickerbell:x:%s:%s::/var/lib/wickerbell:/nonexistent\n' \
    "$uid" "$uid" > "$context/root/etc/passwd"
printf 'root:x:0:\nwickerbell:x:%s:\n' "$uid" > "$context/root/etc/group"
# Names of a Redis host come from /etc/hosts (compose writes it) and DNS.
printf 'hosts: files dns\n' > "$context/root/etc/nsswitch.conf"
# The zones, where glibc looks for them; without them any TZ= would count UTC's days. Left out:
# the right/ zones, which count leap seconds as no system clock does, the text the zones are
# compiled from, and the link to the machine's own /etc/localtime, which the image has not. The
# zones' aliases stay links.
zones=/usr/share/zoneinfo
[ -f "$zones/Europe/Berlin" ] || {
    echo "image-root: $zones holds no time zones (Debian: apt-get install tzdata)" >&2
    exit 1
}
mkdir -p "$context/root$zones"
tar -C "$zones" --exclude=./right --exclude=./localtime --exclude=./tzdata.zi \
    --exclude=./leapseconds --exclude=./leap-seconds.list -cf - . | tar -C "$context/root$zones" -xf -
