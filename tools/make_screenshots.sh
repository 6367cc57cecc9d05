#!/usr/bin/env bash
# Retakes the README's screenshots (docs/images/) from the desktop program on a
# real X server under openbox at 1920 x 1080, along the sample story of examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $TEST_PACKAGES

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DMIRUKARE_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target wm_stacking_test
MIRUKARE_WM_SHOTS="$PWD/docs/images" TZ=Asia/Tokyo LANG=C.UTF-8 \
    tests/wm/run_under_wm.sh 1920x1080 "$build/tests/wm_stacking_test" --gtest_filter='*ReadmeScreenshots*'
echo "docs/images/ を更新しました"
