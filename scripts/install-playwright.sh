#!/usr/bin/env bash
# Installs the Playwright library for the browser test into the folder given (the test command
# uses build/e2e/playwright). Only the library: the browser is Debian's Chromium, never a download.
#
#   scripts/install-playwright.sh FOLDER
set -euo pipefail
folder=$1
[ -d "$folder/node_modules/playwright-core" ] && exit 0
mkdir -p "$folder"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$folder" --no-audit --no-fund \
    --silent playwright-core@1.66.0 >/dev/null
