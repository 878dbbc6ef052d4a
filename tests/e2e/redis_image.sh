#!/usr/bin/env bash
# A Redis image made on this machine, for tests that cannot pull one: Debian's redis-server with
# the shared libraries it loads, on nothing else (FROM scratch). It takes the place of the public
# image the manifests and the compose file name (redis:7): the same program at /usr/bin, the
# same user (999) owning the same /data, started by a command the manifests give in full.
#
#   redis_image.sh TAG     builds TAG with the podman settings of the caller's environment
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 TAG" >&2; exit 2; }
tag=$1
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT

# Debian installs redis-server as a link to redis-check-rdb: one program that acts by the name it
# is started under, so the copy takes the server's name.
program=$(readlink -f "$(command -v redis-server)")
mkdir -p "$context/root/usr/bin" "$context/root/etc" "$context/data"
cp "$program" "$context/root/usr/bin/redis-server"
# Every library the loader resolves, the loader itself included, at the path it has here.
libraries=$(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p')
[ -n "$libraries" ] || { echo "redis_image: ldd names no library of $program" >&2; exit 1; }
for library in $libraries; do
    mkdir -p "$context/root$(dirname "$library")"
    cp -L "$library" "$context/root$library"
done
printf 'root:x:0:0::/:/nonexistent\nredis:x:999:999::/data:/nonexistent\n' > "$context/root/etc/passwd"
printf 'root:x:0:\nredis:x:999:\n' > "$context/root/etc/group"
cat > "$context/Containerfile" <<'IMAGE'
FROM scratch
COPY root/ /
COPY --chown=999:999 data/ /data/
WORKDIR /data
USER 999:999
EXPOSE 6379
CMD ["/usr/bin/redis-server"]
IMAGE
podman build --format docker -q -t "$tag" "$context" >/dev/null
