#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $TEST_PACKAGES

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRUKARE_SANITIZE=ON \
    -DMIRUKARE_TESTS=ON >/dev/null
cmake --build build-asan -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# Every parser of outside input under libFuzzer for a short, bounded time (tools/fuzz.sh
# SECONDS runs them longer).
echo "ファズテストを実行しています（各 ${MIRUKARE_FUZZ_SECONDS:-15} 秒）..."
tools/fuzz.sh "${MIRUKARE_FUZZ_SECONDS:-15}"

# The Windows build (MinGW-w64) and its tests under Wine, the COM backend among them.
tools/test-windows.sh
