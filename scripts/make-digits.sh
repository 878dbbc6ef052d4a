#!/usr/bin/env bash
# Redraws the default digit images in images/ with tools/make_digits, from the one digit drawing
# in render/digit_geometry.h. The images are committed, so building or installing Wickerbell
# never needs this; the test digit_images_unchanged proves they match the drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-tools -DWICKERBELL_TESTS=OFF >/dev/null
cmake --build build-tools -j "$(nproc)" --target make_digits
build-tools/make_digits images
chmod 644 images/*.gif
ls -l images
