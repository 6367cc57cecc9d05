#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs each for
# SECONDS seconds (default 15), seeded from the test fixtures, the shared corpus of
# Excel-made workbooks and fuzz/seeds. Findings stay in build-fuzz/findings/TARGET; a
# finding that is fixed goes into tests/fixtures/fuzz/TARGET, which every run replays.
#   tools/fuzz.sh            short run of every target (./test.sh does this)
#   tools/fuzz.sh 600        ten minutes per target
#   tools/fuzz.sh 600 ical   one target
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $FUZZ_PACKAGES

seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(workbook sheet_xml shared_strings styles datetime formula ical)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DMIRUKARE_FUZZ=ON -DMIRUKARE_TESTS=OFF -DMIRUKARE_GUI=OFF "${launcher[@]}" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build build-fuzz -j "$(nproc)" "${build_targets[@]}"

# Seeds: parts of real workbooks for the part targets, whole files for the workbook one.
seeds=build-fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{workbook,sheet_xml,shared_strings,styles,datetime,formula,ical}
books=(tests/fixtures/corpus/*.xls[xm])
[ -d ../shared/corpus/excel-made ] && books+=(../shared/corpus/excel-made/*.xls[xm])
n=0
for b in "${books[@]}"; do
    n=$((n + 1))
    cp "$b" "$seeds/workbook/$n.xlsx"
    unzip -p "$b" xl/worksheets/sheet1.xml >"$seeds/sheet_xml/$n.xml" 2>/dev/null || true
    unzip -p "$b" xl/sharedStrings.xml >"$seeds/shared_strings/$n.xml" 2>/dev/null || true
    unzip -p "$b" xl/styles.xml >"$seeds/styles/$n.xml" 2>/dev/null || true
done
find "$seeds" -type f -size 0 -delete
# Large parts only slow the short runs down.
find "$seeds" -type f -size +256k -delete
# Our own seeds: the hostile shapes (bombs, broken UTF-8, duplicate parts) among them.
for t in datetime formula ical workbook sheet_xml shared_strings styles; do
    if [ -d fuzz/seeds/$t ]; then cp fuzz/seeds/$t/* "$seeds/$t/"; fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
    work=build-fuzz/work/$t
    findings=build-fuzz/findings/$t
    fixtures=tests/fixtures/fuzz/$t
    mkdir -p "$work" "$findings" "$fixtures"
    log=build-fuzz/fuzz_$t.log
    echo "fuzz_$t: ${seconds} 秒"
    if ! build-fuzz/bin/fuzz_$t -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 \
        -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "$fixtures" "$seeds/$t" >"$log" 2>&1; then
        echo "fuzz_$t で不具合が見つかりました: $findings/ （記録: $log）" >&2
        tail -n 40 "$log" >&2
        status=1
    fi
    grep -a -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed "s/^/  /" || true
done
exit $status
