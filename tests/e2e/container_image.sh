#!/usr/bin/env bash
# The container image as the README's quick start builds it: its line, as written, at the root of
# the source tree. Where no base image can be pulled, the build stage's Debian 12 is made here
# with mmdebstrap from Debian's packages, imported into podman and given as --build-arg BASE=; the
# base is kept between runs (a tar in WICKERBELL_TEST_CACHE, /var/cache/wickerbell-test unless
# set). First the build context is checked: no build folder, no .git. Podman's storage is a
# folder of this script's own, removed at the end; the image is saved for tests/e2e/container.sh.
#
#   container_image.sh SOURCE_DIR OUT_DIR
#
# OUT_DIR gets wickerbell.tar (podman load reads it), build.log, and at the end status: 0 when
# the image was built, else the reason. The script holds a lock on OUT_DIR/lock while it runs, so
# a test that takes that lock after it finds the status written. Fails when podman, runc or
# mmdebstrap is missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools.sh"
source "$here/recipes.sh"

exec 9>"$out/lock"
flock 9
rm -f "$out/status" "$out/wickerbell.tar"
exec > "$out/build.log" 2>&1
work=$(mktemp -d)
build_pid=""
finish() {
    local status=$?
    # The build runs in a process group of its own: podman and its helpers stop with it.
    [ -z "$build_pid" ] || kill -TERM -- "-$build_pid" 2>/dev/null || true
    [ -z "$build_pid" ] || wait "$build_pid" 2>/dev/null || true
    podman rmi -a -f >/dev/null 2>&1 || true
    rm -rf "$work"
    [ -s "$out/status" ] || echo "$status: ended early, see $out/build.log" > "$out/status"
}
trap finish EXIT
trap 'exit 143' TERM INT
fail() {
    echo "FAIL: $*"
    echo "$*" > "$out/status"
    exit 1
}
need_tools podman runc mmdebstrap
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

podman_settings "$work"

# The base: Debian 12's minimal system, made once a machine (about two to four minutes), under a
# lock so that two runs do not both make it. From this machine's own Debian sources when they name
# bookworm (its mirror, with its updates and security suites), else from mmdebstrap's default,
# deb.debian.org with those two suites.
cache=${WICKERBELL_TEST_CACHE:-/var/cache/wickerbell-test}
mkdir -p "$cache" || fail "cannot make the cache folder $cache"
base_tar=$cache/debian-12-minbase.tar
(
    flock 8
    [ -s "$base_tar" ] && exit 0
    sources=()
    for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        if [ -f "$file" ] && grep -qw bookworm "$file"; then sources=("$file"); break; fi
    done
    # A run killed while making it left its part behind.
    rm -f "$base_tar.part"
    mmdebstrap --variant=minbase --format=tar bookworm "$base_tar.part" "${sources[@]}" &&
        mv "$base_tar.part" "$base_tar"
) 8>"$cache/lock" || fail "mmdebstrap could not make Debian 12 in $base_tar"
base=localhost/wickerbell-test-base:debian-12
podman import -q "$base_tar" "$base" >/dev/null || fail "podman import of $base_tar"
echo "ok: the base $base after $(elapsed)"

# The context the line sends: sources only. A build folder inside the tree (as the test command's
# build/ and build-sanitize/) or .git in it would be gigabytes copied and another machine's objects.
cat > "$work/context.Containerfile" <<'FILE'
FROM scratch
COPY . /context/
FILE
podman build -q -f "$work/context.Containerfile" -t context-check "$source_dir" >/dev/null ||
    fail "a build of the bare context"
mount=$(podman image mount context-check)
taken=$(cd "$mount/context" && ls -A)
podman image unmount context-check >/dev/null
extra=$(grep -xE '\.git|build|build-.*|cmake-build-.*' <<< "$taken" || true)
[ -z "$extra" ] || fail "the build context holds $(paste -sd ' ' <<< "$extra")"
for needed in Containerfile CMakeLists.txt app packaging images; do
    grep -qxF "$needed" <<< "$taken" || fail "the build context lacks $needed"
done
podman rmi -f context-check >/dev/null
echo "ok: the build context holds the sources and no build folder or .git"

# The README's line as written, with only the base of this machine added.
script=$(recipe "$source_dir/README.md" container-image) || exit 1
[[ "$script" == "podman build "* && "$script" != *$'\n'* ]] ||
    fail "the recipe container-image is not one podman build line: $script"
script=${script/podman build /podman build --build-arg BASE=$base }
(cd "$source_dir" && exec setsid bash -euo pipefail -c "$script") &
build_pid=$!
wait "$build_pid" || fail "the recipe container-image: $script"
build_pid=""
echo "ok: built by the README's line after $(elapsed)"
podman save -q --format docker-archive -o "$out/wickerbell.tar" localhost/wickerbell:latest ||
    fail "podman save of the image"
echo 0 > "$out/status"
