#!/usr/bin/env bash
# Builds Debian 12's libmicrohttpd from its source package (with Debian's patches) as a static
# library without HTTPS, into PREFIX, for the container image's statically linked programs
# (cmake -DWICKERBELL_IMAGE_MICROHTTPD=PREFIX). The packaged library loads GnuTLS and eight more
# libraries, 6.7 MB, for a TLS the image never serves: a proxy in front of it does that.
#
#   packaging/container/microhttpd.sh PREFIX
#
# Does nothing when PREFIX already holds this very build.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
version=0.9.75
revision=6
pool=http://deb.debian.org/debian/pool/main/libm/libmicrohttpd
# The sums of Debian's .dsc for 0.9.75-6.
declare -A sums=(
    [libmicrohttpd_$version.orig.tar.xz]=796e7e217a4802679fcac667a4e98501c53185dcf50ca0583870e84192620131
    [libmicrohttpd_$version-$revision.debian.tar.xz]=566c247bfbf67e20858705ae695f58db747d50ed8512f2bc46a28bef9086e5af
)
prefix=$(realpath -m "$1")
stamp="$prefix/built-from"
build_id="libmicrohttpd $version-$revision, static, without HTTPS"
if [ -f "$prefix/lib/libmicrohttpd.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$build_id" ]; then
    exit 0
fi
# The folder is emptied before the install: only a new or empty one, or an earlier build's.
if [ -e "$prefix" ] && [ ! -d "$prefix" ]; then
    echo "microhttpd: $prefix is not a folder; give a new or empty folder" >&2
    exit 1
fi
if [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ] && [ ! -f "$stamp" ]; then
    echo "microhttpd: $prefix holds other files; give a new or empty folder" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for file in "${!sums[@]}"; do
    curl -fsS --retry 3 --connect-timeout 20 --max-time 300 -o "$file" "$pool/$file" ||
        { echo "microhttpd: cannot download $pool/$file; $prefix is left as it was" >&2; exit 1; }
    echo "${sums[$file]}  $file" | sha256sum --check --quiet ||
        { echo "microhttpd: $file is not the file Debian published" >&2; exit 1; }
done
tar -xf "libmicrohttpd_$version.orig.tar.xz"
tar -xf "libmicrohttpd_$version-$revision.debian.tar.xz" -C "libmicrohttpd-$version"
cd "libmicrohttpd-$version"
grep -v '^[[:space:]]*\(#\|$\)' debian/patches/series | while read -r patch; do
    patch --quiet -p1 < "debian/patches/$patch"
done
# Only the library and its header are built; its tests need libcurl, and the image needs no
# HTTPS, documentation or examples.
./configure --prefix="$prefix" --disable-https --without-gnutls --disable-shared --enable-static \
    --disable-doc --disable-examples --disable-curl > configure.log 2>&1 ||
    { tail -n 30 configure.log >&2; exit 1; }
make -j"$(nproc)" -C src/microhttpd > make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
rm -rf "$prefix"
make -C src/microhttpd install > /dev/null
make -C src/include install > /dev/null
echo "$build_id" > "$stamp"
