#!/usr/bin/env bash
# Redraws the default digit images in images/ with tools/make_digits (needs giflib). The images
# are committed, so building or installing Wickerbell never needs this.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh libgif-dev
mkdir -p build-tools
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic tools/make_digits.cpp -lgif -o build-tools/make_digits
build-tools/make_digits images
chmod 644 images/*.gif
ls -l images
