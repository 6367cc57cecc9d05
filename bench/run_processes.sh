#!/usr/bin/env bash
# The runs on a 5,000-row workbook: transfer into an empty store, transfer again, import;
# then an import of every appointment into a sheet without data rows.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rows="${ROWS:-5000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/schedule.xlsx" "$rows" "$work/empty.xlsx" <<'PY'
import datetime as dt, sys
from openpyxl import Workbook
path, n, empty = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wb = Workbook()
ws = wb.active
ws.title = "Sheet1"
ws.append(["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "担当", "日数"])
first = dt.date(2026, 1, 5)
for i in range(n):
    day = first + dt.timedelta(days=i // 8)
    start = dt.time(9 + i % 8, 0)
    end = dt.time(10 + i % 8, 30)
    r = i + 2
    ws.append([f"案件 {i + 1:05d} の打合せ", day, day, start, end, f"会議室 {i % 12 + 1}\n資料を持参", f"担当{i % 30}",
               f"=C{r}-B{r}+1"])
    for c, fmt in ((2, "yyyy/mm/dd"), (3, "yyyy/mm/dd"), (4, "hh:mm"), (5, "hh:mm")):
        ws.cell(row=r, column=c).number_format = fmt
wb.save(path)
wb = Workbook()
wb.active.title = "Sheet1"
wb.active.append(["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "担当", "日数", "ID"])
wb.save(empty)
PY

cat > "$work/config.json" <<'JSON'
{
  "header_names": ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"],
  "header_row": 1,
  "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
                     "start_time": "開始時刻", "end_time": "終了時刻", "category": ""}
}
JSON

echo "runs on a ${rows}-row workbook, iCalendar store in $work/store"
${BENCH_WRAP:-} "$build/bin/processes_bench" "$work/schedule.xlsx" "$work/empty.xlsx" "$work/config.json" "$work/store" "$rows"
