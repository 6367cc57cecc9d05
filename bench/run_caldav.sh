#!/usr/bin/env bash
# The runs against local CalDAV servers (Radicale, then Xandikos) through mirukare-cli: a
# 1,000-row transfer into an empty calendar, the same transfer again (nothing changed: no
# writes), an import. Prints the time and the HTTP requests per appointment of each run,
# first straight to the servers, then through a proxy that adds LATENCY_MS each way (25:
# a server 50 ms away), and how much time the latency added against the requests it cost.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rows="${ROWS:-1000}"
latency="${LATENCY_MS:-25}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pids=""
stop_all() {
    for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    pids=""
}
cleanup() {
    stop_all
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

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Fresh servers (empty storage) for each latency, so that every first transfer starts empty.
start_servers() {
    local dir="$work/servers-$1"
    mkdir -p "$dir"
    port=$(free_port)
    echo "bench:bench-password" > "$dir/users"
    cat > "$dir/radicale.conf" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $dir/users
htpasswd_encryption = plain
[storage]
filesystem_folder = $dir/collections
[logging]
level = warning
CONF
    /usr/bin/python3 -m radicale --config "$dir/radicale.conf" >"$dir/radicale.log" 2>&1 &
    pids="$pids $!"
    xport=$(free_port)
    /usr/bin/python3 /usr/bin/xandikos -d "$dir/xandikos" --defaults -l 127.0.0.1 -p "$xport" >"$dir/xandikos.log" 2>&1 &
    pids="$pids $!"
    wait_for "$port"
    wait_for "$xport"
    if [ "$1" != 0 ]; then
        local p
        for target in port xport; do
            p=$(free_port)
            /usr/bin/python3 "$here/latency_proxy.py" "$p" "${!target}" "$1" &
            pids="$pids $!"
            wait_for "$p"
            printf -v "$target" '%s' "$p"
        done
    fi
}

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
results="$work/results.txt"
run() {
    local label="$1" url="$2"; shift 2
    local start end stats
    start=$(date +%s.%N)
    "$build/bin/mirukare-cli" --config "$work/config.json" --store "$url" "$@" \
        "$work/book.xlsx" --calendar 予定表 >"$work/out.txt" 2>"$work/err.txt" \
        || { cat "$work/out.txt" "$work/err.txt"; exit 1; }
    end=$(date +%s.%N)
    stats=$(grep -o "CalDAV HTTP requests: [0-9]*" "$work/err.txt" | grep -o "[0-9]*$" || echo 0)
    at_once=$(grep -o "at most [0-9]* at once" "$work/err.txt" | grep -o "[0-9]*" || echo 1)
    /usr/bin/python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); n=int(sys.argv[3]); r=int(sys.argv[5]); \
print(f'{sys.argv[4]:<28} {t:7.2f} s  {t/n*1000:6.2f} ms/appointment  {r:6d} requests  {r/n:5.3f} requests/appointment  {sys.argv[6]} at once')" \
        "$start" "$end" "$rows" "$label" "$stats" "$at_once"
    /usr/bin/python3 -c "import sys; print(sys.argv[1], sys.argv[2], float(sys.argv[4])-float(sys.argv[3]), sys.argv[5], sep='\t')" \
        "$server_key" "$label" "$start" "$end" "$stats" >>"$results"
}
cycle() {
    local server="$1" url="$2"
    server_key="$3"
    cp "$work/schedule.xlsx" "$work/book.xlsx"
    echo "$server ($url), ${rows} rows, ${delay} ms each way"
    run "transfer into empty" "$url" export
    run "transfer again, unchanged" "$url" export
    run "import" "$url" import
}
for delay in 0 "$latency"; do
    start_servers "$delay"
    MIRUKARE_CALDAV_USER=bench MIRUKARE_CALDAV_PASSWORD=bench-password \
        cycle "Radicale $(/usr/bin/python3 -m radicale --version 2>/dev/null)" "http://127.0.0.1:$port/" "Radicale@$delay"
    cycle "Xandikos" "http://127.0.0.1:$xport/" "Xandikos@$delay"
    stop_all
done
[ "$latency" = 0 ] && exit 0
# What the latency added to each run, against the requests sent one after another at that
# round trip; the target for a first transfer is at most a quarter of it.
/usr/bin/python3 - "$results" "$latency" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
rtt = 2 * float(sys.argv[2]) / 1000
got = {(s, label): (float(t), int(n)) for s, label, t, n in rows}
print(f"latency added at {rtt * 1000:.0f} ms round trip (proxy run minus direct run):")
for (s, label), (t, n) in got.items():
    server, delay = s.split("@")
    if delay == "0" or (f"{server}@0", label) not in got:
        continue
    t0, _ = got[(f"{server}@0", label)]
    serial = n * rtt
    print(f"  {server:<9} {label:<27} +{t - t0:6.2f} s  for {n:5d} requests;"
          f" one after another: {serial:6.2f} s; added/serial = {(t - t0) / serial if serial else 0:4.2f}")
PY
