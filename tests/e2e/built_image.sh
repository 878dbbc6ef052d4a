# The wickerbell image as the README's quick start builds it, loaded into the podman storage in
# use: the build the test command started first (WICKERBELL_IMAGE_BUILD, waited for), else one
# made now by container_image.sh (minutes). Every test that runs the image takes it from here, so
# the test command builds it once.
#
#   source "$(dirname "$0")/built_image.sh"; load_built_image SOURCE_DIR WORK_DIR || fail ...

# Waits until the image the test command builds beside everything (WICKERBELL_IMAGE_BUILD) is
# built or has failed; at once when there is none. Its builder holds the lock until it has
# written its status. Also for the browser tests: while podman builds, it makes and removes
# network interfaces, and Chromium then aborts its loads with net::ERR_NETWORK_CHANGED.
wait_for_image_build() {
    [ -z "${WICKERBELL_IMAGE_BUILD:-}" ] || flock "$WICKERBELL_IMAGE_BUILD/lock" true
}

# Loads localhost/wickerbell and prints the build's time and this test's wait for it; on failure
# prints the build's last lines and the reason, and returns 1.
load_built_image() {
    local source_dir=$1 work=$2 image_build status started
    started=$(date +%s)
    if [ -n "${WICKERBELL_IMAGE_BUILD:-}" ]; then
        image_build=$WICKERBELL_IMAGE_BUILD
        wait_for_image_build
    else
        image_build=$work/image-build
        bash "$(dirname "${BASH_SOURCE[0]}")/container_image.sh" "$source_dir" "$image_build" || true
    fi
    status=$(cat "$image_build/status" 2>/dev/null || echo "no status in $image_build")
    if [ "$status" != 0 ]; then
        tail -n 30 "$image_build/build.log" 2>/dev/null || true
        echo "the image's build: $status"
        return 1
    fi
    echo "$(grep '^ok: built' "$image_build/build.log"), $(($(date +%s) - started)) s of it waited for here"
    podman load -q -i "$image_build/wickerbell.tar" >/dev/null || { echo "podman load of the built image"; return 1; }
}
