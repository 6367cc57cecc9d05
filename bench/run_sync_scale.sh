#!/usr/bin/env bash
# The cost of deciding by what both sides last agreed on, on a 100,000-row sheet: each
# build's mirukare-cli runs a transfer into an empty store, the same transfer again
# (every row matched, nothing to write) and an import of the unchanged calendar, each in
# its own process with wall time and peak memory (/usr/bin/time). Given a second build
# (one without the sync information), the same runs there and the ratios.
# $1: the benchmark build directory; $2 or SYNC_BASELINE (optional): the build to compare with.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
base_dir="${2:-${SYNC_BASELINE:-}}"
base="${base_dir:+$(cd "$base_dir" && pwd)}"
rows="${ROWS:-100000}"
gen="$build/bin/workbook_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
cat > "$work/config.json" <<'JSON'
{
  "header_names": ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"],
  "header_row": 1,
  "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
                     "start_time": "開始時刻", "end_time": "終了時刻", "category": ""}
}
JSON
xml=$("$gen" generate "$rows" "$work/book.xlsx" | sed -n 's/^SHEET_BYTES=//p')
echo "== $rows rows: sheet XML $((xml / 1000000)) MB"

measure() {  # CLI STORE COMMAND BOOK [options] -> "seconds kB"
    local cli="$1" store="$2" cmd="$3" book="$4"
    shift 4
    if ! /usr/bin/time -o "$work/time.txt" -f "%e %M" "$cli" --config "$work/config.json" --store "$store" \
        "$cmd" "$book" --calendar 予定表 "$@" >/dev/null 2>"$work/err.txt"; then
        echo "failed: $cmd" >&2
        cat "$work/err.txt" >&2
        exit 1
    fi
    tail -1 "$work/time.txt"
}
declare -A got
for which in build base; do
    dir=${!which}
    [ -n "$dir" ] || continue
    cli="$dir/bin/mirukare-cli"
    cp "$work/book.xlsx" "$work/$which.xlsx"
    store="$work/store-$which"
    got[$which,first]=$(measure "$cli" "$store" export "$work/$which.xlsx" --delete no)
    got[$which,again]=$(measure "$cli" "$store" export "$work/$which.xlsx" --delete no)
    got[$which,import]=$(measure "$cli" "$store" import "$work/$which.xlsx" --add no --mark no)
    for run in first again import; do
        echo "${got[$which,$run]}" | awk -v l="$which: $run" '{printf "%-22s %8.2f s %8.1f MB\n", l, $1, $2 / 1024}'
    done
    rm -rf "$store" "$work/$which.xlsx"
done
if [ -n "$base" ]; then
    for run in first again import; do
        echo "${got[build,$run]} ${got[base,$run]}" |
            awk -v l="$run" '{printf "%-8s this build / the other: time %.2fx, memory %.2fx (target <= 1.10)\n", l, $1 / $3, $2 / $4}'
    done
fi
