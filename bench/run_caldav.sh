#!/usr/bin/env bash
# The runs against local CalDAV servers (Radicale, then Xandikos) through mirukare-cli: a
# 1,000-row transfer into an empty calendar, the same transfer again (nothing changed: no
# writes), an import. Prints the time and the HTTP requests per appointment of each run.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rows="${ROWS:-1000}"
work="$(mktemp -d)"
pid=""
xpid=""
cleanup() {
    for p in $pid $xpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
    for _ in $(seq 1 300); do
        /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
        sleep 0.2
    done
    echo "server on port $1 did not start" >&2
    exit 1
}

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
xport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 /usr/bin/xandikos -d "$work/xandikos" --defaults -l 127.0.0.1 -p "$xport" >"$work/xandikos.log" 2>&1 &
xpid=$!
wait_for "$port"
wait_for "$xport"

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

export MIRUKARE_CALDAV_STATS=1
run() {
    local label="$1" url="$2"; shift 2
    local start end stats
    start=$(date +%s.%N)
    "$build/bin/mirukare-cli" --config "$work/config.json" --store "$url" "$@" \
        "$work/book.xlsx" --calendar 予定表 >"$work/out.txt" 2>"$work/err.txt" \
        || { cat "$work/out.txt" "$work/err.txt"; exit 1; }
    end=$(date +%s.%N)
    stats=$(grep -o "CalDAV HTTP requests: [0-9]*" "$work/err.txt" | grep -o "[0-9]*$" || echo 0)
    /usr/bin/python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); n=int(sys.argv[3]); r=int(sys.argv[5]); \
print(f'{sys.argv[4]:<28} {t:7.2f} s  {t/n*1000:6.2f} ms/appointment  {r:6d} requests  {r/n:5.3f} requests/appointment')" \
        "$start" "$end" "$rows" "$label" "$stats"
}
cycle() {
    local server="$1" url="$2"
    cp "$work/schedule.xlsx" "$work/book.xlsx"
    echo "$server ($url), ${rows} rows"
    run "transfer into empty" "$url" export
    run "transfer again, unchanged" "$url" export
    run "import" "$url" import
}
MIRUKARE_CALDAV_USER=bench MIRUKARE_CALDAV_PASSWORD=bench-password cycle "Radicale $(/usr/bin/python3 -m radicale --version 2>/dev/null)" "http://127.0.0.1:$port/"
cycle "Xandikos" "http://127.0.0.1:$xport/"
