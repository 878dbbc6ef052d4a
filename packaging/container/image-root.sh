#!/usr/bin/env bash
# Lays out the files of the container image in a folder, the build context of the Containerfile:
# wickerbell-http and wickerbell-admin (stripped), exactly the shared libraries they load and
# the loader, the digit images, the example settings as /etc/wickerbell/Wickerbell.INI, and
# the unprivileged user's passwd and group lines. No shell, no package manager, no CA bundle.
#
#   packaging/container/image-root.sh BUILD_DIR CONTEXT_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
build=$(cd "$1" && pwd)
context=$2
uid=10001

for program in wickerbell-http wickerbell-admin; do
    [ -x "$build/$program" ] || { echo "image-root: $build/$program is not built" >&2; exit 1; }
done
rm -rf "$context"
mkdir -p "$context/root/usr/bin" "$context/root/etc/wickerbell" \
    "$context/root/usr/share/wickerbell/digits" "$context/data"

for program in wickerbell-http wickerbell-admin; do
    strip --strip-all -o "$context/root/usr/bin/$program" "$build/$program"
done
# Every library the dynamic loader resolves, and the loader itself, at the path it is found at
# here (the image's loader searches the same Debian paths).
libraries=$(ldd "$build/wickerbell-http" "$build/wickerbell-admin" |
    awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $2 ~ /^\(0x/ { print $1 }' | sort -u)
[ -n "$libraries" ] || { echo "image-root: ldd named no library" >&2; exit 1; }
for library in $libraries; do
    mkdir -p "$context/root$(dirname "$library")"
    cp -L "$library" "$context/root$library"
done

cp "$source_dir"/images/*.gif "$context/root/usr/share/wickerbell/digits/"
cp "$source_dir/packaging/Wickerbell.INI.example" "$context/root/usr/share/wickerbell/"
cp "$source_dir/packaging/container/Wickerbell.INI" "$context/root/etc/wickerbell/Wickerbell.INI"
printf 'root:x:0:0::/:/nonexistent\nwickerbell:x:%s:%s::/var/lib/wickerbell:/nonexistent\n' \
    "$uid" "$uid" > "$context/root/etc/passwd"
printf 'root:x:0:\nwickerbell:x:%s:\n' "$uid" > "$context/root/etc/group"
# Names of a Redis host come from /etc/hosts (compose writes it) and DNS.
printf 'hosts: files dns\n' > "$context/root/etc/nsswitch.conf"
