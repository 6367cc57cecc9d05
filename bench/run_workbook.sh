#!/usr/bin/env bash
# The workbook layer on one generated workbook of 100,000 rows x 10 columns (texts,
# dates, times, numbers, a formula column with cached values), against the inflate
# floor, zlib and openpyxl; then the same read at 200,000 rows.
# Targets: read within 2.5x the inflate floor and 15x faster than openpyxl; save_excel
# within 2x inflate+deflate of the sheet and 15x faster than openpyxl load+save; peak
# memory of reading and of save_excel at most 2x the sheet's XML; 200,000 rows at most
# 2.1x the time and memory of 100,000.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
bench="$build/bin/workbook_bench"
rows="${ROWS:-100000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
book="$work/book.xlsx"
big="$work/big.xlsx"

sheet_bytes="$("$bench" generate "$rows" "$book" | sed -n 's/^SHEET_BYTES=//p')"
echo "workbook: $rows rows x 10 columns, sheet XML $sheet_bytes bytes, file $(stat -c %s "$book") bytes"
echo "machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg)"

best3() {  # best wall time of three runs of a command, in seconds
    local best=""
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
        best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{d=$2-$1; print (d<$3)?d:$3}')
    done
    echo "$best"
}

floor=$(best3 unzip -p "$book" xl/worksheets/sheet1.xml)
# A run of the program reads once, in a fresh process: best of three such processes.
read_cold() {
    local best=1e9 s
    for _ in 1 2 3; do
        s=$("$bench" read-once "$1" | sed -n 's/^READ_ONCE_SECONDS=//p')
        best=$(echo "$s $best" | awk '{print ($1<$2)?$1:$2}')
    done
    echo "$best"
}
read_s=$(read_cold "$book")
warm_s=$("$bench" read "$book" | sed -n 's/^READ_SECONDS=//p')
zlib_s=$("$bench" zlib "$book" | sed -n 's/^ZLIB_SECONDS=//p')
save_out=$("$bench" save "$book")
save_s=$(echo "$save_out" | sed -n 's/^SAVE_SECONDS=//p')
saved=$(echo "$save_out" | sed -n 's/^SAVED=//p')
cp "$saved" "$work/with-ids.xlsx"
import_s=$("$bench" import "$work/with-ids.xlsx" 10000 | sed -n 's/^IMPORT_SECONDS=//p')
# CPU seconds (user + system), steadier than wall time on a machine shared with others.
cpu3() {
    local best=1e9 s
    for _ in 1 2 3; do
        s=$(/usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}')
        best=$(echo "$s $best" | awk '{print ($1<$2)?$1:$2}')
    done
    echo "$best"
}
floor_cpu=$(cpu3 unzip -p "$book" xl/worksheets/sheet1.xml)
read_cpu=$(cpu3 "$bench" read-once "$book")
idle_kb=$(/usr/bin/time -f %M "$bench" idle 2>&1 >/dev/null | tail -1)
read_kb=$(/usr/bin/time -f %M "$bench" read-once "$book" 2>&1 >/dev/null | tail -1)
# save_excel alone, once, in a fresh process (the table read first, as a transfer has it).
save_kb=$(/usr/bin/time -f %M "$bench" save-once "$book" 2>&1 >/dev/null | tail -1)

py_read=$(/usr/bin/python3 - "$book" <<'PY'
import sys, time, openpyxl
t0 = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = 0
for row in wb.worksheets[0].iter_rows(values_only=True):
    for v in row:
        n += 1
wb.close()
print(time.perf_counter() - t0)
PY
)
py_save=$(/usr/bin/python3 - "$book" "$work/openpyxl-saved.xlsx" <<'PY'
import sys, time, openpyxl
t0 = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1])
wb.save(sys.argv[2])
print(time.perf_counter() - t0)
PY
)

big_xml="$("$bench" generate $((rows * 2)) "$big" | sed -n 's/^SHEET_BYTES=//p')"
big_s=$(read_cold "$big")
big_kb=$(/usr/bin/time -f %M "$bench" read-once "$big" 2>&1 >/dev/null | tail -1)

awk -v floor="$floor" -v rd="$read_s" -v zl="$zlib_s" -v sv="$save_s" -v im="$import_s" -v pr="$py_read" \
    -v ps="$py_save" -v warm="$warm_s" -v fcpu="$floor_cpu" -v rcpu="$read_cpu" -v ikb="$idle_kb" -v rkb="$read_kb" -v xml="$sheet_bytes" -v big="$big_s" -v rows="$rows" -v skb="$save_kb" -v bkb="$big_kb" 'BEGIN {
    mem = (rkb - ikb) * 1024
    printf "%-46s %9.3f s\n", "inflate floor (unzip -p of the sheet part)", floor
    printf "%-46s %9.3f s  %5.2fx floor (target <= 2.5)\n", "read_sheet_table (fresh process)", rd, rd / floor
    printf "%-46s %9.3f s  %5.2fx floor\n", "read_sheet_table (again in the same process)", warm, warm / floor
    printf "%-46s %9.3f s  %5.2fx unzip -p (%.3f s)\n", "read_sheet_table, CPU time of all its threads", rcpu, rcpu / fcpu, fcpu
    printf "%-46s %9.3f s  %5.1fx slower than ours (target >= 15)\n", "openpyxl read-only iteration", pr, pr / rd
    printf "%-46s %9.3f s\n", "inflate + deflate of the sheet part (zlib)", zl
    printf "%-46s %9.3f s  %5.2fx inflate+deflate (target <= 2)\n", "save_excel, " rows " IDs", sv, sv / zl
    printf "%-46s %9.3f s  %5.1fx slower than ours (target >= 15)\n", "openpyxl load + save", ps, ps / sv
    printf "%-46s %9.3f s\n", "save_excel_from_outlook, 10000 rows updated", im
    printf "%-46s %9.1f MB  %5.2fx the sheet XML (target <= 2; process baseline %.1f MB)\n", "peak memory of reading", mem / 1e6, mem / xml, ikb / 1024
    printf "%-46s %9.1f MB  %5.2fx the sheet XML (target <= 2)\n", "peak memory of reading, then save_excel", skb * 1024 / 1e6, skb * 1024 / xml
    printf "%-46s %9.3f s  %5.2fx the time of %d rows (target <= 2.1)\n", "read_sheet_table, " rows * 2 " rows (fresh)", big, big / rd, rows
    printf "%-46s %9.1f MB  %5.2fx the memory of %d rows (target <= 2.1)\n", "peak memory of reading " rows * 2 " rows", bkb / 1024, bkb / rkb, rows
}'
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
