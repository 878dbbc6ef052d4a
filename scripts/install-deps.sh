#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where they are missing.
# Extra package names may be given as arguments.
set -euo pipefail

packages=(cmake g++ make libgif-dev libgtest-dev libhiredis-dev libsodium-dev libmicrohttpd-dev
          libfcgi-dev python3 clang-format "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Web server packages would start their services on port 80; the tests start their own.
policy=/usr/sbin/policy-rc.d
made_policy=""
trap '[ -z "$made_policy" ] || $sudo rm -f "$policy"' EXIT
if [ ! -e "$policy" ]; then
    made_policy=1
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
