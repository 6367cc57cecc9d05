#!/usr/bin/env bash
# Installs what is missing, builds a Release build and starts the program.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMIRUKARE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

if [ -x build/bin/mirukare ]; then
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "画面（ディスプレイ）がありません。コマンドライン版をお使いください: build/bin/mirukare-cli --help"
        exit 0
    fi
    exec build/bin/mirukare "$@"
fi
exec build/bin/mirukare-cli --help
