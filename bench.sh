#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; figures go to standard output.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $BENCH_PACKAGES

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMIRUKARE_TESTS=OFF -DMIRUKARE_BENCH=ON \
    -DMIRUKARE_GUI=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"

only="${1:-all}"
for script in bench/run_*.sh; do
    [ -e "$script" ] || continue
    name=$(basename "$script" .sh); name=${name#run_}
    if [ "$only" = all ] || [ "$only" = "$name" ]; then
        echo "== $name =="
        bash "$script" build-bench
    fi
done
