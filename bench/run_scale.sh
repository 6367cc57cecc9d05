#!/usr/bin/env bash
# Whole runs of mirukare-cli on large generated workbooks, each in its own process, with
# wall time and peak memory (maximum resident set) from /usr/bin/time:
#   - transfer into an empty store and import back, 100,000 and 200,000 rows: peak
#     memory against the sheet's XML (target <= 2x), 200,000 against 100,000 (<= 2.1x);
#   - a second transfer of an unchanged 5,000-row sheet: appointments written (target 0);
#   - Excel's full 1,048,576 rows: inspect, inspect --json, a dry-run transfer, a
#     transfer into an empty store and the import of that calendar back (MILLION=0 leaves
#     these out: they take many minutes).
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
gen="$build/bin/workbook_bench"
cli="$build/bin/mirukare-cli"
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

# Runs a command (its output discarded); prints "seconds peak_kB", or stops the benchmark
# with the command's errors when it fails.
measure() {
    if ! /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>"$work/err.txt"; then
        echo "failed: $*" >&2
        cat "$work/err.txt" >&2
        exit 1
    fi
    tail -1 "$work/time.txt"
}
run_cli() {  # STORE COMMAND BOOK [options]
    local store="$1" cmd="$2" book="$3"
    shift 3
    measure "$cli" --config "$work/config.json" --store "$store" "$cmd" "$book" --calendar 予定表 "$@"
}
line() {  # LABEL "seconds kB" XML_BYTES
    echo "$2 $3" | awk -v label="$1" '{printf "%-44s %8.2f s %8.1f MB  %5.2fx the sheet XML\n", label, $1, $2 / 1024, $2 * 1024 / $3}'
}

declare -A xml_of run_of
for rows in 100000 200000; do
    book="$work/book-$rows.xlsx"
    xml=$("$gen" generate "$rows" "$book" | sed -n 's/^SHEET_BYTES=//p')
    xml_of[$rows]=$xml
    echo "== $rows rows x 10 columns: sheet XML $((xml / 1000000)) MB, file $(($(stat -c %s "$book") / 1000000)) MB"
    store="$work/store-$rows"
    t=$(run_cli "$store" export "$book" --delete no); line "transfer into an empty store" "$t" "$xml"
    run_of[$rows,export]=$t
    t=$(run_cli "$store" import "$book" --add no --mark no); line "import of the unchanged calendar" "$t" "$xml"
    run_of[$rows,import]=$t
    rm -rf "$store" "$book"
done
awk -v a="${run_of[100000,export]}" -v b="${run_of[200000,export]}" -v c="${run_of[100000,import]}" \
    -v d="${run_of[200000,import]}" 'BEGIN {
    split(a, x, " "); split(b, y, " "); split(c, u, " "); split(d, v, " ")
    printf "200,000 vs 100,000 rows: transfer %.2fx time %.2fx memory, import %.2fx time %.2fx memory (target <= 2.1)\n",
        y[1] / x[1], y[2] / x[2], v[1] / u[1], v[2] / u[2]
}'

# A second transfer of an unchanged sheet: which appointments it wrote.
/usr/bin/python3 - "$work/small.xlsx" 5000 <<'PY'
import datetime as dt, sys
from openpyxl import Workbook
path, n = sys.argv[1], int(sys.argv[2])
wb = Workbook()
ws = wb.active
ws.append(["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"])
first = dt.date(2026, 1, 5)
for i in range(n):
    day = first + dt.timedelta(days=i // 8)
    ws.append([f"案件 {i + 1:05d}", day, day, dt.time(9 + i % 8, 0), dt.time(10 + i % 8, 30), f"会議室 {i % 12 + 1}"])
wb.save(path)
PY
store="$work/store-small"
first=$(run_cli "$store" export "$work/small.xlsx" --delete no)
sleep 1.1  # a rewritten file gets a later modification time
touch "$work/mark"
second=$(run_cli "$store" export "$work/small.xlsx" --delete no)
written=$(find "$store" -name '*.ics' -newer "$work/mark" | wc -l)
echo "$first $second" | awk -v w="$written" '{printf "second transfer of an unchanged 5,000-row sheet: %d appointments written (target 0), %.2f s vs %.2f s the first (%.2fx)\n", w, $3, $1, $3 / $1}'

if [ "${MILLION:-1}" != 0 ]; then
    rows=1048575  # data rows under the header: Excel's 1,048,576 rows in all
    book="$work/million.xlsx"
    t0=$(date +%s.%N)
    xml=$("$gen" generate "$rows" "$book" | sed -n 's/^SHEET_BYTES=//p')
    t1=$(date +%s.%N)
    echo "== 1,048,576 rows x 10 columns: sheet XML $((xml / 1000000)) MB, file $(($(stat -c %s "$book") / 1000000)) MB, generated in $(echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}') s"
    t=$(measure "$cli" inspect "$book" --header-row 1); line "inspect" "$t" "$xml"
    t=$(measure "$cli" inspect "$book" --header-row 1 --json); line "inspect --json" "$t" "$xml"
    t=$(run_cli "$work/store-million" export "$book" --dry-run); line "dry-run transfer" "$t" "$xml"
    t=$(run_cli "$work/store-million" export "$book" --delete no); line "transfer into an empty store" "$t" "$xml"
    echo "appointments in the store: $(find "$work/store-million" -name '*.ics' | wc -l)"
    cp "$book" "$work/million-before.xlsx"
    t=$(run_cli "$work/store-million" import "$book" --add no --mark no); line "import of the unchanged calendar" "$t" "$xml"
    cmp -s "$book" "$work/million-before.xlsx" && echo "workbook after the import: not rewritten" ||
        echo "workbook after the import: REWRITTEN"
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
