#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests twice, once as shipped
# (static, optimised) and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Web servers, Redis and a browser for the end-to-end tests, giflib to decode the rendered GIFs,
# xmllint to check the SVGs, HTML Tidy to check the stats page, libfcgi's tools, systemd's socket
# activation and wrk, podman with runc and podman-compose for the container image (mmdebstrap for
# its Debian 12 base; catatonit, the dnsname plugin and Python's yaml for its kube play), lintian
# for the package, Prometheus and its promtool for /metrics; node and npm only where the machine
# has none.
extra=(apache2 lighttpd nginx fcgiwrap curl chromium libgif-dev libxml2-utils tidy redis-server
       libhiredis-dev libfcgi-dev libfcgi-bin spawn-fcgi systemd wrk podman runc podman-compose
       mmdebstrap catatonit golang-github-containernetworking-plugin-dnsname python3-yaml lintian
       xz-utils patch prometheus)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
scripts/install-deps.sh "${extra[@]}"
jobs=$(nproc)

# The container image is built as the README builds it, in a container, for several minutes of
# downloads and compiling: first of all, beside everything else; e2e_container waits for it.
mkdir -p build/container-image
rm -f build/container-image/status
bash tests/e2e/container_image.sh . build/container-image &
image_build=$!
trap 'kill "$image_build" 2>/dev/null || true' EXIT
export WICKERBELL_IMAGE_BUILD=$PWD/build/container-image

echo "== format (at ${SECONDS} s)"
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror

# The two halves run one after the other, the second also when the first failed, so that one
# failure does not hide the other half's results; the command fails when either half did.
release() {
    echo "== release build (at ${SECONDS} s)"
    # Configured as the Debian package is (prefix /usr), so the package test packs this build
    # instead of making another.
    local program
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWICKERBELL_TESTS=ON -DWICKERBELL_WERROR=ON \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build build -j "$jobs"
    # The resident programs are optional in a build by hand; here their tests must not drop out.
    for program in wickerbell wickerbell.cgi wickerbell-admin wickerbell-fcgi wickerbell-http; do
        [ -x "build/$program" ] || { echo "FAIL: build/$program was not built; see cmake's notes"; return 1; }
    done
    scripts/install-playwright.sh build/e2e/playwright
    echo "== release tests (at ${SECONDS} s)"
    ctest --test-dir build -j "$jobs" --output-on-failure
}

sanitized() {
    echo "== sanitizer build (at ${SECONDS} s)"
    cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DWICKERBELL_SANITIZE=ON -DWICKERBELL_TESTS=ON \
        -DWICKERBELL_WERROR=ON >/dev/null
    cmake --build build-sanitize -j "$jobs"
    # The end-to-end tests ran against the shipped build; the sanitizer build repeats the rest
    # but for the runs repeated by the thousand (label repeats), whose code the others cover.
    echo "== sanitizer tests (at ${SECONDS} s)"
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure -LE 'e2e|repeats'
}

# A failed half names its failed tests again at the end, each with the end of its output, since
# a reader of a long log (or of its tail only) would otherwise search for them.
report_failures() {
    local dir=$1 name
    [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ] || return 0
    echo "== failed in $dir:"
    while IFS= read -r name; do
        name=${name#*:}
        echo "-- $name"
        awk -v name="$name" '
            $0 ~ /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, ": ") + 2) == name { on = 1 }
            on { print }
            on && index($0, "\"" name "\" end time:") == 1 { exit }
        ' "$dir/Testing/Temporary/LastTest.log" | tail -n 60
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
}

# Each half in a shell of its own that stops at its first failure; this one goes on.
set +e
(set -e; release)
release_status=$?
(set -e; sanitized)
sanitized_status=$?
set -e
[ "$release_status" = 0 ] || report_failures build
[ "$sanitized_status" = 0 ] || report_failures build-sanitize
echo "== done after ${SECONDS} s"
echo "== release build and tests: $([ "$release_status" = 0 ] && echo passed || echo "FAILED ($release_status)")"
echo "== sanitizer build and tests: $([ "$sanitized_status" = 0 ] && echo passed || echo "FAILED ($sanitized_status)")"
[ "$release_status" = 0 ] && [ "$sanitized_status" = 0 ]
