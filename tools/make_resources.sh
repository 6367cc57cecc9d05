#!/usr/bin/env bash
# Regenerates everything in resources/: the program icon, the round buttons' pictures,
# the thirteen guide pages (from the program's own screens, opened offscreen with the
# sample data of examples/) and the sample sheet picture of the settings screen.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES

build="${BUILD_DIR:-build-resources}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIRUKARE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target mirukare_make_icon mirukare_make_button_icons \
    mirukare_make_guide

export QT_QPA_PLATFORM=offscreen
"$build/tools/mirukare_make_icon" resources/v1.3.6.2.ico
"$build/tools/mirukare_make_button_icons" resources/emoji
"$build/tools/mirukare_make_guide" examples resources/help_images
echo "resources/ を更新しました"
