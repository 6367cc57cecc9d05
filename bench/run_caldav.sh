#!/usr/bin/env bash
# The runs against a local Radicale CalDAV server through mirukare-cli: a 1,000-row transfer
# into an empty calendar, the same transfer again (nothing changed: no writes), an import.
# Prints the time per appointment and the HTTP requests of each run.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rows="${ROWS:-1000}"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "bench:bench-password" > "$work/users"
cat > "$work/radicale.conf" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $work/users
htpasswd_encryption = plain
[storage]
filesystem_folder = $work/collections
[logging]
level = warning
CONF
/usr/bin/python3 -m radicale --config "$work/radicale.conf" >"$work/radicale.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.2
done

/usr/bin/python3 - "$work/schedule.xlsx" "$rows" <<'PY'
import datetime as dt, sys
from openpyxl import Workbook
path, n = sys.argv[1], int(sys.argv[2])
wb = Workbook()
ws = wb.active
ws.title = "Sheet1"
ws.append(["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"])
first = dt.date.today() + dt.timedelta(days=7)
for i in range(n):
    day = first + dt.timedelta(days=i // 8)
    r = i + 2
    ws.append([f"案件 {i + 1:05d} の打合せ", day, day, dt.time(9 + i % 8, 0), dt.time(10 + i % 8, 30),
               f"会議室 {i % 12 + 1}\n資料を持参"])
    for c, fmt in ((2, "yyyy/mm/dd"), (3, "yyyy/mm/dd"), (4, "hh:mm"), (5, "hh:mm")):
        ws.cell(row=r, column=c).number_format = fmt
wb.save(path)
PY
cat > "$work/config.json" <<'JSON'
{
  "header_names": ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"],
  "header_row": 1,
  "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
                     "start_time": "開始時刻", "end_time": "終了時刻", "category": ""}
}
JSON

export MIRUKARE_CALDAV_USER=bench MIRUKARE_CALDAV_PASSWORD=bench-password MIRUKARE_CALDAV_STATS=1
run() {
    local label="$1"; shift
    local start end stats
    start=$(date +%s.%N)
    "$build/bin/mirukare-cli" --config "$work/config.json" --store "http://127.0.0.1:$port/" "$@" \
        "$work/schedule.xlsx" --calendar 予定表 >"$work/out.txt" 2>"$work/err.txt" \
        || { cat "$work/out.txt" "$work/err.txt"; exit 1; }
    end=$(date +%s.%N)
    stats=$(grep "CalDAV HTTP requests" "$work/err.txt" || echo "no request count")
    /usr/bin/python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); n=int(sys.argv[3]); \
print(f'{sys.argv[4]:<28} {t:7.2f} s  {t/n*1000:6.2f} ms/appointment  {sys.argv[5]}')" \
        "$start" "$end" "$rows" "$label" "$stats"
}
echo "CalDAV runs on a ${rows}-row workbook, Radicale on 127.0.0.1:$port"
run "transfer into empty" export
run "transfer again, unchanged" export
run "import" import
