#!/usr/bin/env bash
# Installing: `cmake --install` lays out the programs, the example settings and the digit
# images, and never overwrites a settings file in place; `cpack -G DEB` packages the same layout
# with the settings as a conffile, lintian finds nothing to say about the package, and where
# this runs as root with no wickerbell package installed, the package is installed, upgraded,
# removed and purged as its documentation promises. A build configured as the package recipe
# configures one (prefix /usr, as scripts/test.sh does) is packed itself instead of being made a
# second time: the recipe's configure line still runs as written, and must give the same settings.
#
#   install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
source "$(dirname "$0")/tools.sh"
need_tools systemd-analyze dpkg-deb lintian man
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The settings go where the build's prefix puts them relative to that prefix: /etc beside /usr.
build_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=$work/prefix/usr
settings=$prefix/etc/Wickerbell.INI
[ "$build_prefix" != /usr ] || settings=$work/prefix/etc/Wickerbell.INI
cmake --install "$build" --prefix "$prefix" >/dev/null
# wickerbell-fcgi and its units, where the build folder BUILD built it (libfcgi found).
#   fcgi_files BUILD [usr/]
fcgi_files() {
    [ -x "$1/wickerbell-fcgi" ] || return 0
    echo "${2-}bin/wickerbell-fcgi ${2-}lib/systemd/system/wickerbell-fcgi.socket" \
        "${2-}lib/systemd/system/wickerbell-fcgi.service"
}
for file in bin/wickerbell bin/wickerbell.cgi bin/wickerbell-admin $(fcgi_files "$build") \
            share/wickerbell/Wickerbell.INI.example \
            share/wickerbell/digits/spacea.gif share/wickerbell/digits/{0,1,2,3,4,5,6,7,8,9}a.gif; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
[ -f "$settings" ] || fail "missing ${settings#"$work/prefix/"}"
cmp -s "$prefix/share/wickerbell/digits/7a.gif" "$source_dir/images/7a.gif" || fail "7a.gif differs"
echo "; mine" >> "$settings"
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -q "; mine" "$settings" || fail "a second install overwrote the settings"
echo "ok: cmake --install, settings kept on reinstall"

# wickerbell-http and its systemd units, where it was built (libmicrohttpd found).
#   check_units ROOT BIN_DIR [EXEC]   EXEC: the program the service must start
check_units() {
    local root=$1 bin_dir=$2 exec=$3 units=$1/lib/systemd/system copy
    for file in "$bin_dir/wickerbell-http" "$units/wickerbell-http.socket" "$units/wickerbell-http.service"; do
        [ -f "$file" ] || fail "missing $file"
    done
    [ -z "$exec" ] || grep -qx "ExecStart=$exec --threads 4" "$units/wickerbell-http.service" ||
        fail "the service does not start the installed program: $(grep ExecStart "$units/wickerbell-http.service")"
    # verify wants ExecStart to exist: a copy points at the program in the staging folder.
    copy=$work/units-$RANDOM
    mkdir "$copy"
    cp "$units/wickerbell-http.socket" "$copy/"
    sed "s|^ExecStart=[^ ]*|ExecStart=$bin_dir/wickerbell-http|" "$units/wickerbell-http.service" > "$copy/wickerbell-http.service"
    # Documentation=man:... must name a page the install put there.
    (cd "$copy" && MANPATH=$root/share/man systemd-analyze verify ./wickerbell-http.socket \
        ./wickerbell-http.service) ||
        fail "systemd-analyze verify found fault with the units"
    echo "ok: wickerbell-http units verified ($(cd "$copy" && systemd-analyze security --offline=yes \
        ./wickerbell-http.service 2>/dev/null | grep -o 'exposure level.*' || echo 'no security score'))"
}
if [ -x "$build/wickerbell-http" ]; then
    # The unit names the program where the build was configured to put it, not --prefix.
    check_units "$prefix" "$prefix/bin" ""
fi

# The package as docs/servers.md builds it (no tests, every core), into the work folder.
source "$(dirname "$0")/recipes.sh"
script=$(recipe "$source_dir/docs/servers.md" package-build) || exit 1
packed=$work/deb
if [ "$build_prefix" = /usr ]; then
    # The recipe's configure line as written (a second or two); the settings that shape what is
    # installed must be this build's, and then its cpack line runs in this build.
    configure=$(grep '^cmake -S \. -B build-deb ' <<<"$script") || fail "the package recipe configures no build-deb: $script"
    grep -qxF '(cd build-deb && cpack -G DEB)' <<<"$script" || fail "the package recipe packs otherwise: $script"
    (cd "$source_dir" && bash -euo pipefail -c "${configure//build-deb/$work/deb-configured}" >"$work/deb.log" 2>&1) ||
        fail "the package recipe's configure line: $(tail -n 20 "$work/deb.log")"
    shaping='^(CMAKE_INSTALL_PREFIX|CMAKE_BUILD_TYPE|WICKERBELL_(STATIC|SANITIZE|GIF_ARCHIVE))[:=]'
    differ=$(diff <(grep -E "$shaping" "$work/deb-configured/CMakeCache.txt" | sort) \
                  <(grep -E "$shaping" "$build/CMakeCache.txt" | sort)) ||
        fail "the package recipe configures otherwise than the build under test: $differ"
    (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/deb.log" 2>&1) ||
        fail "cpack in the build under test: $(tail -n 20 "$work/deb.log")"
    packed=$build
    echo "ok: the package recipe's configure line gives this build's settings; this build packed"
else
    (cd "$source_dir" && bash -euo pipefail -c "${script//build-deb/$work/deb}" >"$work/deb.log" 2>&1) ||
        fail "the package recipe: $(tail -n 20 "$work/deb.log")"
fi
package=$(ls "$work"/deb/wickerbell_*.deb)
dpkg-deb -x "$package" "$work/root"
dpkg-deb -e "$package" "$work/control"
for file in usr/bin/wickerbell usr/bin/wickerbell.cgi usr/bin/wickerbell-admin \
            $(fcgi_files "$packed" usr/) etc/Wickerbell.INI \
            usr/share/wickerbell/Wickerbell.INI.example usr/share/wickerbell/digits/0a.gif; do
    [ -f "$work/root/$file" ] || fail "the package lacks $file"
done
[ "$(cat "$work/control/conffiles")" = /etc/Wickerbell.INI ] || fail "settings are not a conffile"
if [ -x "$packed/wickerbell-fcgi" ]; then
    grep -qx 'ExecStart=/usr/bin/wickerbell-fcgi' "$work/root/usr/lib/systemd/system/wickerbell-fcgi.service" ||
        fail "the packaged service does not start /usr/bin/wickerbell-fcgi"
fi
if [ -x "$build/wickerbell-http" ]; then
    check_units "$work/root/usr" "$work/root/usr/bin" /usr/bin/wickerbell-http
fi
if [ ! -e /etc/Wickerbell.INI ]; then
    complaint=$(env -i "$work/root/usr/bin/wickerbell" home 2>&1 >/dev/null || true)
    [[ $complaint == *"settings file /etc/Wickerbell.INI: open: No such file or directory"* ]] ||
        fail "the packaged counter does not look for /etc/Wickerbell.INI: $complaint"
fi
# The packaged counter works on a settings file of its own.
mkdir "$work/data"
printf '[Wickerbell]\nDataPath=%s\n' "$work/data" > "$work/site.INI"
output=$(WICKERBELL_INI="$work/site.INI" "$work/root/usr/bin/wickerbell" /t home)
[ "${output##*$'\n'}" = 1 ] || fail "the packaged counter printed: $output"
echo "ok: cpack -G DEB: $(basename "$package")"

# lintian, pedantic: no error, no warning, no note that is not overridden with its reason.
report=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$package" 2>&1 |
    grep -v 'running with root privileges' || true)
[ -z "$report" ] || fail "lintian says: $report"
echo "ok: lintian --pedantic finds nothing ($(du -k "$package" | cut -f1) KiB)"

# Install, upgrade over the same build, remove, purge: on this machine, as root, only where the
# package is not installed already (a developer's own is never touched).
if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the package's install, upgrade, remove and purge need root (the test command runs as root)"
    exit 1
fi
if dpkg-query -W -f='${Status}' wickerbell 2>/dev/null | grep -q installed ||
   [ -e /var/lib/wickerbell ] || [ -e /etc/Wickerbell.INI ]; then
    fail "a wickerbell package or its files are on this machine already; purge it first"
fi
removed=""
leave() { [ -n "$removed" ] || dpkg --purge wickerbell >/dev/null 2>&1 || true; rm -rf "$work"; }
trap leave EXIT
dpkg -i "$package" >/dev/null || fail "dpkg -i"
[ "$(stat -c %U:%G /var/lib/wickerbell)" = www-data:www-data ] ||
    fail "/var/lib/wickerbell belongs to $(stat -c %U:%G /var/lib/wickerbell)"
for file in copyright changelog.gz README.md.gz docs/servers.md.gz docs/visitors.md.gz; do
    [ -s "/usr/share/doc/wickerbell/$file" ] || fail "no /usr/share/doc/wickerbell/$file"
done
# The licence the package states is the one at the root of the source, word for word.
awk '/^License: MIT$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' \
    /usr/share/doc/wickerbell/copyright | sed 's/^ //; s/^\.$//' |
    diff - <(tail -n +5 "$source_dir/LICENSE") >/dev/null ||
    fail "the copyright file's MIT text differs from LICENSE"
for program in wickerbell wickerbell.cgi wickerbell-admin $(cd "$packed" && ls wickerbell-fcgi wickerbell-http 2>/dev/null); do
    MANWIDTH=100 man "$program" 2>/dev/null | grep -q "EXIT STATUS" || fail "man $program shows no exit statuses"
done
MANWIDTH=100 man wickerbell-admin | grep -q 'repair' || fail "man wickerbell-admin lacks repair"
output=$(runuser -u www-data -- /usr/bin/wickerbell /t home)
[ "${output##*$'\n'}" = 1 ] || fail "the installed counter as www-data printed: $output"
echo "; mine" >> /etc/Wickerbell.INI
dpkg -i "$package" >/dev/null || fail "dpkg -i over the installed package"
grep -q '; mine' /etc/Wickerbell.INI || fail "an upgrade overwrote the settings"
output=$(runuser -u www-data -- /usr/bin/wickerbell /t home)
[ "${output##*$'\n'}" = 2 ] || fail "after an upgrade the counter printed: $output"
dpkg -r wickerbell >/dev/null || fail "dpkg -r"
[ ! -e /usr/bin/wickerbell ] || fail "remove left /usr/bin/wickerbell"
grep -q '; mine' /etc/Wickerbell.INI || fail "remove took the settings"
[ -s /var/lib/wickerbell/counter.dat ] || fail "remove took the counts"
dpkg -P wickerbell >/dev/null || fail "dpkg -P"
removed=1
[ ! -e /etc/Wickerbell.INI ] || fail "purge left /etc/Wickerbell.INI"
[ ! -e /var/lib/wickerbell ] || fail "purge left /var/lib/wickerbell"
echo "ok: installed, counted as www-data, upgraded keeping settings and counts, removed keeping them, purged"
