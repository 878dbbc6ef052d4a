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
