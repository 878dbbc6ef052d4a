# The tools a server test needs. scripts/test.sh installs every one of them, so a missing tool
# fails the test (never a skip, which would pass unseen), naming the Debian package to install.
#
#   source "$(dirname "$0")/tools.sh"; need_tools TOOL...

# The Debian package that brings TOOL (a name or a path).
package_of() {
    case "${1##*/}" in
        cgi-fcgi) echo libfcgi-bin ;;
        dpkg-deb) echo dpkg ;;
        dnsname) echo golang-github-containernetworking-plugin-dnsname ;;
        redis-cli) echo redis-tools ;;
        unshare | setpriv) echo util-linux ;;
        node) echo nodejs ;;
        prometheus | promtool) echo prometheus ;;
        systemd-analyze | systemd-socket-activate | systemd-tmpfiles) echo systemd ;;
        xmllint) echo libxml2-utils ;;
        *) echo "${1##*/}" ;;
    esac
}

need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        echo "FAIL: $tool is not installed: apt-get install $(package_of "$tool")" \
            "(scripts/test.sh installs it)"
        exit 1
    done
}

# PROGRAM, built by this build, is there (the test is registered only where it is built).
need_built() {
    [ -x "$1" ] || { echo "FAIL: $1 is not built"; exit 1; }
}

# Podman's settings for a test, in WORK and exported, so that every podman command (kube play and
# podman-compose too) reads them and the recipes' lines stay as written: this machine's facts
# (runc, since crun fails here on cgroups in hybrid mode; limits root may not raise) and a
# storage of the test's own, so that nothing of the machine's is used.
podman_settings() {
    local work=$1
    cat > "$work/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
CONF
    cat > "$work/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$work/storage"
runroot = "$work/run"
CONF
    export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
}
